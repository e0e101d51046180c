// Opening a link on the transport its port name chooses, tuning the receive time-out, closing.
#include "link/comm_link.h"

#include "link/link_pool.h"
#include "link/transport.h"
#include "quelt.h"

namespace quelt {
namespace {

// The port is closed (and forgotten) whatever the close returns. A port inherited across fork() is only
// forgotten: it is the parent's.
bool ClosePort(CommLink &link)
{
    const Transport &transport = TransportOf(link.mode);
    if (!LinkIsInherited(link))
        return transport.close(link);
    const bool open = transport.isOpen(link);
    transport.forget(link);
    return open;
}

void AddTimeout(CommLink &link)
{
    FailureAddNumber(link.failure, link.timeouts.readTotalConstant);
    FailureAdd(link.failure, " ms");
}

// What the exchange left in link.exchangeFault, in words.
void DescribeExchangeFault(CommLink &link, int status)
{
    LinkFailure &failure = link.failure;
    if (status == ERR_FRAME) {
        FailureAdd(failure, "a malformed reply: its check byte does not match");
        return;
    }
    switch (link.exchangeFault) {
    case ExchangeFault::WriteFailed:
        FailureAdd(failure, "the request could not be written to the port");
        return;
    case ExchangeFault::NoFrame:
        FailureAdd(failure, "no reply frame within ");
        AddTimeout(link);
        FailureAdd(failure, ", only other bytes");
        if (link.mode == LinkMode::Tcp || link.mode == LinkMode::Rfc2217) {
            LinkFailure words = {};
            if (FailureAddServerWords(words, link.net.recent, link.net.recentLength)) {
                FailureAdd(failure, ": ");
                FailureAdd(failure, words.text);
            }
        }
        return;
    case ExchangeFault::CutShort:
        FailureAdd(failure, "the reply stopped short");
        return;
    case ExchangeFault::PortFailed:
        FailureAdd(failure, "the port failed while the reply was awaited: the device hung up or went away");
        return;
    case ExchangeFault::NoResyncAnswer:
        FailureAdd(failure, "no answer to the resynchronising request within ");
        AddTimeout(link);
        return;
    case ExchangeFault::NoReply:
    case ExchangeFault::None:
        break;
    }
    if (link.mode == LinkMode::Usb) {
        FailureAdd(failure, "no reply from the USB reader");
        return;
    }
    FailureAdd(failure, "no reply within ");
    AddTimeout(link);
}

}  // namespace

int LinkOpen(CommLink &link, const char *port, std::uint32_t baud, std::uint32_t recvTimeoutMs)
{
    if (port == nullptr) {
        LinkFailure noName;
        FailureClear(noName);
        FailureAdd(noName, "no port name");
        SetThreadOpenFailure(noName);
        return ERR_PORT;
    }
    WatchForks();
    LockGuard guard(link.lock);
    FailureClear(link.failure);
    const std::uint32_t generation = link.generation.load(std::memory_order_relaxed);
    if (generation % 2 != 0)
        link.generation.store(generation + 1, std::memory_order_relaxed);  // a slot given back, opened again
    // A port still open from an earlier call is closed first, so it can be opened again and no handle leaks.
    if (TransportOf(link.mode).isOpen(link))
        ClosePort(link);
    link.resyncPending = false;
    link.resyncsUnanswered = 0;
    link.openSettling = Settling{};
    link.forkGeneration = ForkGeneration();
    TraceClosed(link.trace);
    link.mode = LinkModeForName(port);
    link.timeouts = kInitialTimeouts;
    link.timeouts.readTotalConstant = recvTimeoutMs;
    const Transport &transport = TransportOf(link.mode);
    const int status = transport.open(link, port, baud);
    // A port that opened but cannot be set up is closed again: kept, it would stay locked against every other
    // program until a close that the caller, told the open failed, has no reason to make.
    if (status != STATUS_OK && transport.isOpen(link))
        ClosePort(link);
    if (status == STATUS_OK)
        TraceOpened(link.trace, port);
    else if (link.failure.length == 0)
        FailureAdd(link.failure, "the port could not be opened or set up");
    SetThreadOpenFailure(link.failure);
    return status;
}

int LinkSetRecvTimeout(CommLink &link, std::uint32_t milliseconds)
{
    LinkHold hold(link);
    if (!hold.current())
        return ERR_PARAM;
    const Transport &transport = TransportOf(link.mode);
    if (!transport.stream)
        return STATUS_OK;  // the packet library keeps its own time-outs
    if (LinkIsInherited(link) || !transport.setRecvTimeout(link, milliseconds))
        return ERR_PORT;
    return STATUS_OK;
}

int LinkSetTrace(CommLink &link, quelt_trace_callback callback, void *context)
{
    LinkHold hold(link);
    if (!hold.current())
        return ERR_PARAM;
    link.trace.callback = callback;
    link.trace.context = callback != nullptr ? context : nullptr;
    return STATUS_OK;
}

namespace {

// Counts a close as waiting from before it asks for the lock until it has it.
class CloseWaiting {
public:
    explicit CloseWaiting(CommLink &link) : link_(link) { link_.closing.fetch_add(1, std::memory_order_relaxed); }
    void got() { link_.closing.fetch_sub(1, std::memory_order_relaxed); }
    CloseWaiting(const CloseWaiting &) = delete;
    CloseWaiting &operator=(const CloseWaiting &) = delete;

private:
    CommLink &link_;
};

}  // namespace

int LinkClose(CommLink &link)
{
    CloseWaiting waiting(link);
    LockGuard guard(link.lock);
    waiting.got();
    TraceClosed(link.trace);
    if (!TransportOf(link.mode).stream)
        return STATUS_OK;
    return ClosePort(link) ? STATUS_OK : ERR_PORT;
}

int LinkRetire(CommLink &link, bool &retired)
{
    CloseWaiting waiting(link);
    LinkHold hold(link);
    waiting.got();
    retired = hold.current();
    if (!retired)
        return ERR_PORT;
    link.generation.fetch_add(1, std::memory_order_relaxed);
    const int status = TransportOf(link.mode).isOpen(link) && !ClosePort(link) ? ERR_PORT : STATUS_OK;
    link.mode = LinkMode::Serial;
    link.timeouts = PortTimeouts{};
    link.resyncPending = false;
    link.resyncsUnanswered = 0;
    link.openSettling = Settling{};
    TraceClosed(link.trace);
    link.trace.callback = nullptr;
    link.trace.context = nullptr;
    FailureClear(link.failure);
    return status;
}

bool LinkIsInherited(const CommLink &link)
{
    return link.forkGeneration != ForkGeneration();
}

void NoteExchangeOutcome(CommLink &link, int status)
{
    FailureClear(link.failure);
    if (status == STATUS_OK)
        return;
    const Transport &transport = TransportOf(link.mode);
    if (transport.stream && !transport.isOpen(link))
        FailureAdd(link.failure, "no port is open");
    else if (link.mode == LinkMode::Tcp || link.mode == LinkMode::Rfc2217)
        DescribeNetFailure(link.net, link.failure);
    if (link.failure.length == 0)
        DescribeExchangeFault(link, status);
    link.exchangeFault = ExchangeFault::None;
}

int LinkLastError(CommLink &link, char *text, std::uint32_t size)
{
    LinkHold hold(link);
    if (!hold.current())
        return ERR_PARAM;
    FailureCopy(link.failure, text, size);
    return STATUS_OK;
}

void NoteFailedExchange(CommLink &link)
{
    link.resyncPending = true;
    if (link.mode == LinkMode::Tcp || link.mode == LinkMode::Rfc2217)
        NetBreak(link.net);
}

}  // namespace quelt
