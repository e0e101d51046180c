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

// Resolves the name's host and service and tries each address in turn until one connects, `deadlineMs`
// (PortClockMs time) passes or `stop` is set: the resolution, asked of the system's resolver without waiting for
// it (a resolver that never answers holds nothing past the deadline), counts in the same deadline. An address
// written out is taken as it is, never looked up and never filtered by the host's configured addresses. The
// socket has TCP_NODELAY (a frame must not wait for the next) and keep-alive (a server that vanished is noticed).
// kNoSocket when none connected.
SocketHandle SocketConnect(const NetName &name, std::uint64_t deadlineMs, const StopFlag &stop);
// Waits up to `waitMs` (negative: no limit) for bytes, then takes what has arrived, at most `count`. Done with at
// least one byte; TimedOut with none; Broken when the peer closed or reset the connection or the socket failed.
SocketResult SocketReceive(SocketHandle socket, std::uint8_t *bytes, std::uint32_t count, std::int64_t waitMs,
                           std::uint32_t &received);
// Sends all `count` bytes, waiting for room no later than `deadlineMs`. TimedOut leaves `sent` short.
SocketResult SocketSend(SocketHandle socket, const std::uint8_t *bytes, std::uint32_t count,
                        std::uint64_t deadlineMs, std::uint32_t &sent);
// Acknowledges what has been received at once rather than after the delay TCP may take: a server that sends with
// Nagle's algorithm, as ser2net does, holds the rest of a reply until its first piece is acknowledged (40 ms
// later on Linux when the acknowledgement is delayed).
void SocketAcknowledgeNow(SocketHandle socket);
void SocketClose(SocketHandle socket);

}  // namespace quelt
