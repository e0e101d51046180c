// The TCP socket operations a network link needs, one implementation per platform (net_socket_posix.cpp,
// net_socket_win32.cpp): a bounded connect, and sends and receives that wait no longer than they are told.
// Sockets are non-blocking; nothing here ever raises a signal or waits without a bound.
#pragma once

#include <cstdint>

namespace quelt {

// A file descriptor on POSIX, a SOCKET on Windows.
using SocketHandle = std::uintptr_t;
constexpr SocketHandle kNoSocket = ~static_cast<SocketHandle>(0);

enum class SocketResult { Done, TimedOut, Broken };

// Why a connect gave no socket, or a receive or send found the connection broken, with the operating system's
// code for it (errno, the resolver's EAI_ code, or the Winsock code), for the link's failure text.
enum class SocketFailure : std::uint8_t { None, Resolve, Connect, ConnectTimedOut, Closed, Error };
struct SocketError {
    SocketFailure failure = SocketFailure::None;
    int code = 0;
};
// The operating system's words for `error` ("Connection refused", "Name or service not known"; Winsock's through
// FormatMessage), NUL-terminated in `text` of `size` bytes (at least 1). "" for None and Closed, which have none.
void SocketErrorText(const SocketError &error, char *text, std::uint32_t size);

// Resolves host and service and tries each address in turn until one connects or `deadlineMs` (PortClockMs time)
// passes. The socket has TCP_NODELAY (a frame must not wait for the next) and keep-alive (a server that vanished
// is noticed). kNoSocket when none connected, with why in `error` (the last address tried, where there were
// several).
SocketHandle SocketConnect(const char *host, const char *service, std::uint64_t deadlineMs,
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
