// Sockets on POSIX: getaddrinfo, non-blocking connect with poll, send without SIGPIPE.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/net_socket.h"
#include "link/serial_port.h"

namespace quelt {
namespace {

// Keep-alive: a silent connection is probed after this many seconds idle, then every interval, and counted
// broken after so many unanswered probes (about 16 s in all).
constexpr int kKeepAliveIdleSeconds = 10;
constexpr int kKeepAliveIntervalSeconds = 2;
constexpr int kKeepAliveProbes = 3;

int Fd(SocketHandle socket)
{
    return static_cast<int>(socket);
}

int RemainingMs(std::uint64_t deadlineMs)
{
    const std::uint64_t now = PortClockMs();
    if (now >= deadlineMs)
        return 0;
    return deadlineMs - now > INT_MAX ? INT_MAX : static_cast<int>(deadlineMs - now);
}

// Waits for `events` until the deadline, signals retried with the time left; the poll result.
int WaitUntil(int fd, short events, std::uint64_t deadlineMs, short &revents)
{
    for (;;) {
        pollfd p = {fd, events, 0};
        const int rc = poll(&p, 1, RemainingMs(deadlineMs));
        revents = p.revents;
        if (rc >= 0 || errno != EINTR)
            return rc;
    }
}

void Tune(int fd)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#if defined(TCP_KEEPIDLE)
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof kKeepAliveIntervalSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
#endif
}

void Note(SocketError *error, SocketFailure failure, int code)
{
    if (error != nullptr)
        *error = {failure, code};
}

int ConnectOne(const addrinfo &address, std::uint64_t deadlineMs, SocketError *failure)
{
    const int fd =
        socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) {
        Note(failure, SocketFailure::Connect, errno);
        return -1;
    }
    Tune(fd);
    if (connect(fd, address.ai_addr, address.ai_addrlen) == 0)
        return fd;
    Note(failure, SocketFailure::Connect, errno);
    if (errno == EINPROGRESS || errno == EINTR) {
        short revents = 0;
        int error = 0;
        socklen_t length = sizeof error;
        const int rc = WaitUntil(fd, POLLOUT, deadlineMs, revents);
        if (rc > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
            return fd;
        if (rc == 0)
            Note(failure, SocketFailure::ConnectTimedOut, ETIMEDOUT);
        else
            Note(failure, SocketFailure::Connect, rc < 0 ? errno : error);
    }
    close(fd);
    return -1;
}

// strerror_r as glibc declares it (returning the text) or as POSIX does (filling the buffer).
[[maybe_unused]] const char *ErrorText(int result, const char *buffer)
{
    return result == 0 ? buffer : "";
}
[[maybe_unused]] const char *ErrorText(const char *text, const char *)
{
    return text;
}

void CopyText(const char *from, char *text, std::uint32_t size)
{
    std::uint32_t n = 0;
    for (; from[n] != '\0' && n + 1 < size; ++n)
        text[n] = from[n];
    text[n] = '\0';
}

}  // namespace

void SocketErrorText(const SocketError &error, char *text, std::uint32_t size)
{
    text[0] = '\0';
    if (error.failure == SocketFailure::None || error.failure == SocketFailure::Closed)
        return;
    if (error.failure == SocketFailure::Resolve) {
        CopyText(gai_strerror(error.code), text, size);
        return;
    }
    char buffer[128] = "";
    CopyText(ErrorText(strerror_r(error.code, buffer, sizeof buffer), buffer), text, size);
}

SocketHandle SocketConnect(const char *host, const char *service, std::uint64_t deadlineMs, SocketError *error)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *addresses = nullptr;
    const int resolved = getaddrinfo(host, service, &hints, &addresses);
    if (resolved != 0) {
        Note(error, SocketFailure::Resolve, resolved);
        return kNoSocket;
    }
    int fd = -1;
    Note(error, SocketFailure::ConnectTimedOut, ETIMEDOUT);  // the bound passed before any address was tried
    for (const addrinfo *a = addresses; a != nullptr && fd < 0 && RemainingMs(deadlineMs) > 0; a = a->ai_next)
        fd = ConnectOne(*a, deadlineMs, error);
    freeaddrinfo(addresses);
    return fd < 0 ? kNoSocket : static_cast<SocketHandle>(fd);
}

SocketResult SocketReceive(SocketHandle socket, std::uint8_t *bytes, std::uint32_t count, std::int64_t waitMs,
                           std::uint32_t &received, SocketError *error)
{
    received = 0;
    const int fd = Fd(socket);
    pollfd p = {fd, POLLIN, 0};
    // A receive time-out near 2^32 ms must not wrap round to poll's "no limit".
    const int timeout = waitMs < 0 ? -1 : waitMs > INT_MAX ? INT_MAX : static_cast<int>(waitMs);
    const int rc = poll(&p, 1, timeout);
    if (rc < 0 && errno == EINTR)
        return SocketResult::TimedOut;
    if (rc < 0) {
        Note(error, SocketFailure::Error, errno);
        return SocketResult::Broken;
    }
    if (rc == 0)
        return SocketResult::TimedOut;
    const ssize_t n = recv(fd, bytes, count, 0);
    if (n > 0) {
        received = static_cast<std::uint32_t>(n);
        return SocketResult::Done;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return SocketResult::TimedOut;
    // Closed by the peer (0), reset, or keep-alive gave up.
    Note(error, n == 0 ? SocketFailure::Closed : SocketFailure::Error, n == 0 ? 0 : errno);
    return SocketResult::Broken;
}

SocketResult SocketSend(SocketHandle socket, const std::uint8_t *bytes, std::uint32_t count,
                        std::uint64_t deadlineMs, std::uint32_t &sent, SocketError *error)
{
    sent = 0;
    const int fd = Fd(socket);
    while (sent < count) {
        // MSG_NOSIGNAL: a connection the peer closed must fail the call, not kill the caller with SIGPIPE.
        const ssize_t n = send(fd, bytes + sent, count - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            Note(error, errno == EPIPE ? SocketFailure::Closed : SocketFailure::Error, errno);
            return SocketResult::Broken;
        }
        short revents = 0;
        const int rc = WaitUntil(fd, POLLOUT, deadlineMs, revents);
        if (rc < 0 || (rc > 0 && (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)) {
            int code = rc < 0 ? errno : 0;
            socklen_t length = sizeof code;
            if (rc > 0)
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &length);
            Note(error, code == 0 || code == EPIPE ? SocketFailure::Closed : SocketFailure::Error, code);
            return SocketResult::Broken;
        }
        if (rc == 0)
            return SocketResult::TimedOut;
    }
    return SocketResult::Done;
}

void SocketAcknowledgeNow(SocketHandle socket)
{
#if defined(TCP_QUICKACK)
    // Linux goes back to delayed acknowledgements by itself: asked for each time.
    const int on = 1;
    setsockopt(Fd(socket), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)socket;
#endif
}

void SocketClose(SocketHandle socket)
{
    if (socket != kNoSocket)
        close(Fd(socket));
}

}  // namespace quelt
