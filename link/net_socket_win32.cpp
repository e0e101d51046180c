// Sockets on Windows: Winsock 2, started at the first connect and kept for the life of the process; a
// non-blocking connect and waits with select (its fd_set is a list of sockets on Windows, with no bound on their
// values).
// In this order: winsock2.h before windows.h's older socket declarations, mstcpip.h after the types it uses.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <mstcpip.h>

#include <climits>

#include "link/net_socket.h"
#include "link/serial_port.h"

namespace quelt {
namespace {

// Keep-alive: a silent connection is probed after 10 s idle, then every 2 s (Windows counts 10 probes).
constexpr ULONG kKeepAliveIdleMs = 10000;
constexpr ULONG kKeepAliveIntervalMs = 2000;

INIT_ONCE gStartup = INIT_ONCE_STATIC_INIT;
bool gStarted = false;

BOOL CALLBACK StartWinsock(PINIT_ONCE, PVOID, PVOID *)
{
    WSADATA data;
    gStarted = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    return TRUE;
}

SOCKET Handle(SocketHandle socket)
{
    return static_cast<SOCKET>(socket);
}

long RemainingMs(std::uint64_t deadlineMs)
{
    const std::uint64_t now = PortClockMs();
    if (now >= deadlineMs)
        return 0;
    return deadlineMs - now > LONG_MAX ? LONG_MAX : static_cast<long>(deadlineMs - now);
}

// select() on one socket for reading, writing (with errors, as a failed connect reports itself) or both;
// `waitMs` negative waits without a limit. The select result.
int Wait(SOCKET s, bool forWrite, long waitMs, bool &failed)
{
    fd_set ready, errors;
    FD_ZERO(&ready);
    FD_ZERO(&errors);
    FD_SET(s, &ready);
    FD_SET(s, &errors);
    timeval limit = {waitMs / 1000, (waitMs % 1000) * 1000};
    const int rc = select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &errors,
                          waitMs < 0 ? nullptr : &limit);
    failed = rc > 0 && FD_ISSET(s, &errors);
    return rc;
}

void Tune(SOCKET s)
{
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&on), sizeof on);
    tcp_keepalive values = {1, kKeepAliveIdleMs, kKeepAliveIntervalMs};
    DWORD returned = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
    // Every segment acknowledged at once, for good (SocketAcknowledgeNow has nothing left to do). Windows 8 and
    // later; elsewhere the call fails and changes nothing.
    DWORD everySegment = 1;
    WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &everySegment, sizeof everySegment, nullptr, 0, &returned, nullptr,
             nullptr);
}

SOCKET ConnectOne(const addrinfo &address, std::uint64_t deadlineMs)
{
    const SOCKET s = socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (s == INVALID_SOCKET)
        return INVALID_SOCKET;
    // A child process the caller starts must not keep the reader's connection open.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    Tune(s);
    if (connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0)
        return s;
    if (WSAGetLastError() == WSAEWOULDBLOCK) {
        bool failed = false;
        if (Wait(s, true, RemainingMs(deadlineMs), failed) > 0 && !failed)
            return s;
    }
    closesocket(s);
    return INVALID_SOCKET;
}

}  // namespace

SocketHandle SocketConnect(const char *host, const char *service, std::uint64_t deadlineMs)
{
    InitOnceExecuteOnce(&gStartup, StartWinsock, nullptr, nullptr);
    if (!gStarted)
        return kNoSocket;
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *addresses = nullptr;
    if (getaddrinfo(host, service, &hints, &addresses) != 0)
        return kNoSocket;
    SOCKET s = INVALID_SOCKET;
    for (const addrinfo *a = addresses; a != nullptr && s == INVALID_SOCKET && RemainingMs(deadlineMs) > 0;
         a = a->ai_next)
        s = ConnectOne(*a, deadlineMs);
    freeaddrinfo(addresses);
    return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}

SocketResult SocketReceive(SocketHandle socket, std::uint8_t *bytes, std::uint32_t count, std::int64_t waitMs,
                           std::uint32_t &received)
{
    received = 0;
    const SOCKET s = Handle(socket);
    bool failed = false;
    // A receive time-out near 2^32 ms must not wrap round to a negative, unlimited wait.
    const long wait = waitMs < 0 ? -1 : waitMs > LONG_MAX ? LONG_MAX : static_cast<long>(waitMs);
    const int rc = Wait(s, false, wait, failed);
    if (rc < 0)
        return SocketResult::Broken;
    if (rc == 0)
        return SocketResult::TimedOut;
    const int n = recv(s, reinterpret_cast<char *>(bytes), static_cast<int>(count), 0);
    if (n > 0) {
        received = static_cast<std::uint32_t>(n);
        return SocketResult::Done;
    }
    if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK)
        return SocketResult::TimedOut;
    return SocketResult::Broken;  // closed by the peer (0), reset, or keep-alive gave up
}

SocketResult SocketSend(SocketHandle socket, const std::uint8_t *bytes, std::uint32_t count,
                        std::uint64_t deadlineMs, std::uint32_t &sent)
{
    sent = 0;
    const SOCKET s = Handle(socket);
    while (sent < count) {
        const int n = send(s, reinterpret_cast<const char *>(bytes + sent), static_cast<int>(count - sent), 0);
        if (n > 0) {
            sent += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK)
            return SocketResult::Broken;
        bool failed = false;
        const int rc = Wait(s, true, RemainingMs(deadlineMs), failed);
        if (rc < 0 || failed)
            return SocketResult::Broken;
        if (rc == 0)
            return SocketResult::TimedOut;
    }
    return SocketResult::Done;
}

void SocketAcknowledgeNow(SocketHandle) {}

void SocketClose(SocketHandle socket)
{
    if (socket != kNoSocket)
        closesocket(Handle(socket));
}

}  // namespace quelt
