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

void Note(SocketError *error, SocketFailure failure, int code)
{
    if (error != nullptr)
        *error = {failure, code};
}

// The error a failed connect left on its socket.
int PendingError(SOCKET s)
{
    int code = 0;
    int length = sizeof code;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&code), &length);
    return code;
}

SOCKET ConnectOne(const addrinfo &address, std::uint64_t deadlineMs, SocketError *error)
{
    const SOCKET s = socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (s == INVALID_SOCKET) {
        Note(error, SocketFailure::Connect, WSAGetLastError());
        return INVALID_SOCKET;
    }
    // A child process the caller starts must not keep the reader's connection open.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    Tune(s);
    if (connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0)
        return s;
    const int code = WSAGetLastError();
    Note(error, SocketFailure::Connect, code);
    if (code == WSAEWOULDBLOCK) {
        bool failed = false;
        const int rc = Wait(s, true, RemainingMs(deadlineMs), failed);
        if (rc > 0 && !failed)
            return s;
        if (rc == 0)
            Note(error, SocketFailure::ConnectTimedOut, WSAETIMEDOUT);
        else
            Note(error, SocketFailure::Connect, rc < 0 ? WSAGetLastError() : PendingError(s));
    }
    closesocket(s);
    return INVALID_SOCKET;
}

}  // namespace

void SocketErrorText(const SocketError &error, char *text, std::uint32_t size)
{
    text[0] = '\0';
    if (error.failure == SocketFailure::None || error.failure == SocketFailure::Closed)
        return;
    // Winsock's and the resolver's codes are system error codes: the system's message table words them, into the
    // caller's buffer (no allocation), on one line.
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                       nullptr, static_cast<DWORD>(error.code), 0, text, size, nullptr);
    DWORD end = n < size ? n : 0;
    while (end > 0 &&
           (text[end - 1] == ' ' || text[end - 1] == '.' || text[end - 1] == '\r' || text[end - 1] == '\n'))
        --end;
    text[end] = '\0';
    if (end == 0) {
        // A code the table does not know: its number.
        static const char kPrefix[] = "Winsock error ";
        char digits[12];
        int count = 0;
        unsigned value = static_cast<unsigned>(error.code);
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        std::uint32_t at = 0;
        for (const char *p = kPrefix; *p != '\0' && at + 1 < size; ++p)
            text[at++] = *p;
        while (count > 0 && at + 1 < size)
            text[at++] = digits[--count];
        text[at] = '\0';
    }
}

SocketHandle SocketConnect(const char *host, const char *service, std::uint64_t deadlineMs, SocketError *error)
{
    InitOnceExecuteOnce(&gStartup, StartWinsock, nullptr, nullptr);
    if (!gStarted) {
        Note(error, SocketFailure::Connect, WSASYSNOTREADY);
        return kNoSocket;
    }
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *addresses = nullptr;
    const int resolved = getaddrinfo(host, service, &hints, &addresses);
    if (resolved != 0) {
        Note(error, SocketFailure::Resolve, resolved);  // a Winsock code (WSAHOST_NOT_FOUND, ...)
        return kNoSocket;
    }
    SOCKET s = INVALID_SOCKET;
    Note(error, SocketFailure::ConnectTimedOut, WSAETIMEDOUT);  // the bound passed before any address was tried
    for (const addrinfo *a = addresses; a != nullptr && s == INVALID_SOCKET && RemainingMs(deadlineMs) > 0;
         a = a->ai_next)
        s = ConnectOne(*a, deadlineMs, error);
    freeaddrinfo(addresses);
    return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}

SocketResult SocketReceive(SocketHandle socket, std::uint8_t *bytes, std::uint32_t count, std::int64_t waitMs,
                           std::uint32_t &received, SocketError *error)
{
    received = 0;
    const SOCKET s = Handle(socket);
    bool failed = false;
    // A receive time-out near 2^32 ms must not wrap round to a negative, unlimited wait.
    const long wait = waitMs < 0 ? -1 : waitMs > LONG_MAX ? LONG_MAX : static_cast<long>(waitMs);
    const int rc = Wait(s, false, wait, failed);
    if (rc < 0) {
        Note(error, SocketFailure::Error, WSAGetLastError());
        return SocketResult::Broken;
    }
    if (rc == 0)
        return SocketResult::TimedOut;
    const int n = recv(s, reinterpret_cast<char *>(bytes), static_cast<int>(count), 0);
    if (n > 0) {
        received = static_cast<std::uint32_t>(n);
        return SocketResult::Done;
    }
    const int code = n < 0 ? WSAGetLastError() : 0;
    if (code == WSAEWOULDBLOCK)
        return SocketResult::TimedOut;
    // Closed by the peer (0), reset, or keep-alive gave up.
    Note(error, n == 0 ? SocketFailure::Closed : SocketFailure::Error, code);
    return SocketResult::Broken;
}

SocketResult SocketSend(SocketHandle socket, const std::uint8_t *bytes, std::uint32_t count,
                        std::uint64_t deadlineMs, std::uint32_t &sent, SocketError *error)
{
    sent = 0;
    const SOCKET s = Handle(socket);
    while (sent < count) {
        const int n = send(s, reinterpret_cast<const char *>(bytes + sent), static_cast<int>(count - sent), 0);
        if (n > 0) {
            sent += static_cast<std::uint32_t>(n);
            continue;
        }
        const int code = n < 0 ? WSAGetLastError() : 0;
        if (n < 0 && code != WSAEWOULDBLOCK) {
            Note(error, SocketFailure::Error, code);
            return SocketResult::Broken;
        }
        bool failed = false;
        const int rc = Wait(s, true, RemainingMs(deadlineMs), failed);
        if (rc < 0 || failed) {
            Note(error, SocketFailure::Error, rc < 0 ? WSAGetLastError() : PendingError(s));
            return SocketResult::Broken;
        }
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
