// Sockets on POSIX: the resolver asked without waiting for it (getaddrinfo_a on glibc), non-blocking connect with
// poll, send without SIGPIPE.
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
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

bool Stopped(const StopFlag &stop)
{
    return stop.load(std::memory_order_relaxed) != 0;
}

// Waits as WaitUntil does, in pieces of at most kStopCheckMs so that a stop is seen; 0 (timed out) when stopped.
int WaitUnlessStopped(int fd, short events, std::uint64_t deadlineMs, const StopFlag &stop, short &revents)
{
    for (;;) {
        if (Stopped(stop))
            return 0;
        const std::uint64_t now = PortClockMs();
        const std::uint64_t until = deadlineMs - now > kStopCheckMs ? now + kStopCheckMs : deadlineMs;
        const int rc = WaitUntil(fd, events, now >= deadlineMs ? now : until, revents);
        if (rc != 0 || PortClockMs() >= deadlineMs)
            return rc;
    }
}

// The resolver's answer: a list to free, or none.
struct Addresses {
    addrinfo *list = nullptr;
    Addresses() = default;
    Addresses(const Addresses &) = delete;
    Addresses &operator=(const Addresses &) = delete;
    ~Addresses()
    {
        if (list != nullptr)
            freeaddrinfo(list);
    }
};

addrinfo Hints(int flags)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

// ThreadSanitizer does not see the threads glibc starts for getaddrinfo_a, and they crash at their first
// intercepted call: a build under it looks names up the blocking way.
#if defined(__SANITIZE_THREAD__)
#define QUELT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUELT_THREAD_SANITIZER 1
#endif
#endif

#if defined(__GLIBC__) && !defined(QUELT_THREAD_SANITIZER)
// A name goes to the resolver through getaddrinfo_a (glibc runs the lookup in a thread of its own; the library
// starts none) and is waited for no later than the deadline. A lookup that cannot be cancelled by then goes on
// in the resolver and writes into its request when it ends: requests therefore live in static storage, each
// given back once its lookup has ended, whoever waited for it.
constexpr std::size_t kResolveSlots = 64;

struct ResolveSlot {
    gaicb request;
    addrinfo hints;
    char host[kMaxHostLength + 1];
    char service[6];
};

enum SlotState : std::uint8_t { kFree, kTaken, kAbandoned };

ResolveSlot gSlots[kResolveSlots];
std::atomic<std::uint8_t> gSlotStates[kResolveSlots];

// A free slot, or an abandoned one whose lookup has ended (its answer freed); null when every one is busy.
ResolveSlot *TakeSlot()
{
    for (std::size_t i = 0; i < kResolveSlots; ++i) {
        std::uint8_t expected = kFree;
        if (gSlotStates[i].compare_exchange_strong(expected, kTaken, std::memory_order_acquire))
            return &gSlots[i];
        expected = kAbandoned;
        if (!gSlotStates[i].compare_exchange_strong(expected, kTaken, std::memory_order_acquire))
            continue;
        if (gai_error(&gSlots[i].request) == EAI_INPROGRESS) {
            gSlotStates[i].store(kAbandoned, std::memory_order_release);
            continue;
        }
        if (gSlots[i].request.ar_result != nullptr)
            freeaddrinfo(gSlots[i].request.ar_result);
        return &gSlots[i];
    }
    return nullptr;
}

void GiveBack(ResolveSlot *slot, SlotState state)
{
    gSlotStates[slot - gSlots].store(state, std::memory_order_release);
}

bool ResolveName(const NetName &name, std::uint64_t deadlineMs, const StopFlag &stop, Addresses &out,
                 SocketError *failure)
{
    ResolveSlot *slot = TakeSlot();
    if (slot == nullptr) {
        Note(failure, SocketFailure::ResolveBusy, 0);
        return false;  // every slot holds a lookup that has not ended: the resolver is not answering
    }
    std::memcpy(slot->host, name.host, sizeof slot->host);
    std::memcpy(slot->service, name.service, sizeof slot->service);
    // Only the address families the host can reach, for a name.
    slot->hints = Hints(AI_ADDRCONFIG);
    slot->request = gaicb{};
    slot->request.ar_name = slot->host;
    slot->request.ar_service = slot->service;
    slot->request.ar_request = &slot->hints;
    gaicb *list[1] = {&slot->request};
    const int asked = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (asked != 0) {
        GiveBack(slot, kFree);
        Note(failure, SocketFailure::Resolve, asked);
        return false;
    }
    int error = EAI_INPROGRESS;
    for (;;) {
        error = gai_error(&slot->request);
        if (error != EAI_INPROGRESS || Stopped(stop))
            break;
        const std::uint64_t now = PortClockMs();
        if (now >= deadlineMs)
            break;
        const std::uint64_t wait = deadlineMs - now < kStopCheckMs ? deadlineMs - now : kStopCheckMs;
        const timespec limit = {static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000};
        gai_suspend(list, 1, &limit);
    }
    if (error == EAI_INPROGRESS) {
        const SocketFailure why = Stopped(stop) ? SocketFailure::Stopped : SocketFailure::ResolveTimedOut;
        const int cancelled = gai_cancel(&slot->request);
        if (cancelled == EAI_NOTCANCELED) {
            GiveBack(slot, kAbandoned);  // the next TakeSlot frees its answer once it has come
            Note(failure, why, 0);
            return false;
        }
        error = cancelled == EAI_ALLDONE ? gai_error(&slot->request) : cancelled;
        if (error == EAI_CANCELED || error == EAI_INPROGRESS) {
            if (slot->request.ar_result != nullptr)
                freeaddrinfo(slot->request.ar_result);
            slot->request.ar_result = nullptr;
            GiveBack(slot, kFree);
            Note(failure, why, 0);
            return false;
        }
    }
    if (error == 0)
        out.list = slot->request.ar_result;  // freed by `out`
    else if (slot->request.ar_result != nullptr)
        freeaddrinfo(slot->request.ar_result);
    slot->request.ar_result = nullptr;
    GiveBack(slot, kFree);
    if (error != 0)
        Note(failure, SocketFailure::Resolve, error);
    return error == 0;
}
#else
// Without an asynchronous resolver the lookup is the system's own, with the resolver's own time-outs.
bool ResolveName(const NetName &name, std::uint64_t, const StopFlag &, Addresses &out, SocketError *failure)
{
    const addrinfo hints = Hints(AI_ADDRCONFIG);
    const int resolved = getaddrinfo(name.host, name.service, &hints, &out.list);
    if (resolved != 0)
        Note(failure, SocketFailure::Resolve, resolved);
    return resolved == 0;
}
#endif

bool Resolve(const NetName &name, std::uint64_t deadlineMs, const StopFlag &stop, Addresses &out,
             SocketError *failure)
{
    if (name.hostKind == NetHost::Name)
        return ResolveName(name, deadlineMs, stop, out, failure);
    // An address written out is never looked up, and is taken even when the host has no other address of its
    // family than the loopback one (AI_ADDRCONFIG would drop [::1] there).
    const addrinfo hints = Hints(AI_NUMERICHOST);
    const int resolved = getaddrinfo(name.host, name.service, &hints, &out.list);
    if (resolved != 0)
        Note(failure, SocketFailure::Resolve, resolved);
    return resolved == 0;
}

int ConnectOne(const addrinfo &address, std::uint64_t deadlineMs, const StopFlag &stop, SocketError *failure)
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
        const int rc = WaitUnlessStopped(fd, POLLOUT, deadlineMs, stop, revents);
        if (rc > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
            return fd;
        if (rc == 0)
            Note(failure, Stopped(stop) ? SocketFailure::Stopped : SocketFailure::ConnectTimedOut, ETIMEDOUT);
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
    switch (error.failure) {
    case SocketFailure::None:
    case SocketFailure::Closed:
    case SocketFailure::ResolveTimedOut:
    case SocketFailure::ResolveBusy:
    case SocketFailure::Stopped:
        return;
    default:
        break;
    }
    if (error.failure == SocketFailure::Resolve) {
        CopyText(gai_strerror(error.code), text, size);
        return;
    }
    char buffer[128] = "";
    CopyText(ErrorText(strerror_r(error.code, buffer, sizeof buffer), buffer), text, size);
}

SocketHandle SocketConnect(const NetName &name, std::uint64_t deadlineMs, const StopFlag &stop, SocketError *error)
{
    Addresses addresses;
    if (!Resolve(name, deadlineMs, stop, addresses, error)) {
        return kNoSocket;
    }
    int fd = -1;
    Note(error, SocketFailure::ConnectTimedOut, ETIMEDOUT);  // the bound passed before any address was tried
    for (const addrinfo *a = addresses.list;
         a != nullptr && fd < 0 && RemainingMs(deadlineMs) > 0 && !Stopped(stop); a = a->ai_next)
        fd = ConnectOne(*a, deadlineMs, stop, error);
    if (fd < 0 && Stopped(stop))
        Note(error, SocketFailure::Stopped, 0);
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
