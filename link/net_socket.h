// The TCP socket operations a network link needs, one implementation per platform (net_socket_posix.cpp,
// net_socket_win32.cpp): a bounded connect, and sends and receives that wait no longer than they are told.
// Sockets are non-blocking; nothing here ever raises a signal or waits without a bound.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/net_name.h"

namespace quelt {

// A file descriptor on POSIX, a SOCKET on Windows.
using SocketHandle = std::uintptr_t;
constexpr SocketHandle kNoSocket = ~static_cast<SocketHandle>(0);

enum class SocketResult { Done, TimedOut, Broken };

// Set (above 0) by a close waiting for the link: a connect in progress gives up within kStopCheckMs.
using StopFlag = std::atomic<std::uint32_t>;
constexpr std::uint32_t kStopCheckMs = 20;

// Why a connect gave no socket, or a receive or send found the connection broken, with the operating system's
// code for it (errno, the resolver's EAI_ code, or the Winsock code), for the link's failure text.
// ResolveTimedOut: the resolver had not answered by the deadline; ResolveBusy: every lookup slot still holds one
// the resolver has not ended; Stopped: a close asked the connect to give up.
enum class SocketFailure : std::uint8_t {
    None,
    Resolve,
    ResolveTimedOut,
    ResolveBusy,
    Connect,
    ConnectTimedOut,
    Stopped,
    Closed,
    Error
};
struct SocketError {
    SocketFailure failure = SocketFailure::None;
    int code = 0;
};
// The operating system's words for `error` ("Connection refused", "Name or service not known"; Winsock's through
// FormatMessage), NUL-terminated in `text` of `size` bytes (at least 1). "" for the failures that have none (None,
// Closed, ResolveTimedOut, ResolveBusy, Stopped).
void SocketErrorText(const SocketError &error, char *text, std::uint32_t size);

// Resolves the name's host and service and tries each address in turn until one connects, `deadlineMs`
// (PortClockMs time) passes or `stop` is set: the resolution, asked of the system's resolver without waiting for
// it (a resolver that never answers holds nothing past the deadline), counts in the same deadline. An address
// written out is taken as it is, never looked up and never filtered by the host's configured addresses. The
// socket has TCP_NODELAY (a frame must not wait for the next) and keep-alive (a server that vanished is noticed).
// kNoSocket when none connected, with why in `error` (the last address tried, where there were several).
SocketHandle SocketConnect(const NetName &name, std::uint64_t deadlineMs, const StopFlag &stop,
                           SocketError *error = nullptr);

// Waits up to `waitMs` (negative: no limit) for bytes, then takes what has arrived, at most `count`. Done with at
// least one byte; TimedOut with none; Broken when the peer closed or reset the connection or the socket failed,
// which `error` tells apart.
SocketResult SocketReceive(SocketHandle socket, std::uint8_t *bytes, std::uint32_t count, std::int64_t waitMs,
                           std::uint32_t &received, SocketError *error = nullptr);
// Sends all `count` bytes, waiting for room no later than `deadlineMs`. TimedOut leaves `sent` short; Broken says
// why in `error`.
SocketResult SocketSend(SocketHandle socket, const std::uint8_t *bytes, std::uint32_t count,
                        std::uint64_t deadlineMs, std::uint32_t &sent, SocketError *error = nullptr);
// Acknowledges what has been received at once rather than after the delay TCP may take: a server that sends with
// Nagle's algorithm, as ser2net does, holds the rest of a reply until its first piece is acknowledged (40 ms
// later on Linux when the acknowledgement is delayed).
void SocketAcknowledgeNow(SocketHandle socket);
void SocketClose(SocketHandle socket);

}  // namespace quelt
