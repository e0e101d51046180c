// The link record: which transport exchanges take, the serial or network port with its settings, whether the
// line must be brought back in step before the next exchange, and the lock that keeps one exchange at a time on
// it. The MF_ functions use one process-wide link; quelt_open hands out others from a fixed pool.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/link_failure.h"
#include "link/link_lock.h"
#include "link/net_port.h"
#include "link/serial_port.h"
#include "link/trace.h"

namespace quelt {

// Which transport the link takes (transport.h), as its port name chose.
enum class LinkMode : std::uint32_t { Serial = 0, Usb = 1, Tcp = 2, Rfc2217 = 3 };

// A port just opened waits for the line to go quiet before its first exchange.
struct Settling {
    bool pending;
    std::uint64_t sinceMs;  // the open; the quiet time counts from here
    std::uint32_t gapMs;    // quiet time that ends the settling
    std::uint32_t capMs;    // the most the settling may hold the first exchange
};

// How a byte-stream exchange ended short of a reply, for the link's failure text.
enum class ExchangeFault : std::uint8_t {
    None,
    WriteFailed,     // the request could not be written
    NoReply,         // not a byte within the receive time-out
    NoFrame,         // bytes came, but no reply frame began within the receive time-out
    CutShort,        // a reply frame began and stopped short
    PortFailed,      // reading the port failed: the device hung up or went away
    NoResyncAnswer,  // the request that resynchronises the line got no answer within the receive time-out
};

struct CommLink {
    LinkMode mode = LinkMode::Serial;
    SerialPort port;
    NetPort net;
    PortSettings portSettings = {};  // as read back from the port, then modified
    PortTimeouts timeouts = {};      // as last read or written
    // A late reply must never be read as the answer to the next request: after a failed exchange, and on a port
    // just opened, the next exchange first resynchronises the line (exchange_stream.h).
    bool resyncPending = false;
    Settling openSettling = {};
    // Resynchronisations that got no answer within the time-out since the last that did: their answers, if they
    // come late, look like the next one's (exchange_stream.h).
    std::uint32_t resyncsUnanswered = 0;
    std::uint64_t resyncFailedMs = 0;
    std::uint32_t forkGeneration = 0;  // the process generation that opened the port (see LinkIsInherited)
    // Even while the link is the caller's, odd once it was given back (LinkRetire); the next open of its slot
    // makes it even again, one higher. Changed only with the lock held.
    std::atomic<std::uint32_t> generation{0};
    // How many closes wait for the lock: a connect in progress (an open, or a reconnect before an exchange) gives
    // up for them rather than hold them through a resolver or a server that does not answer.
    StopFlag closing{0};
    LinkTrace trace;
    ExchangeFault exchangeFault = ExchangeFault::None;  // the last exchange's, set by ExchangeStream
    LinkFailure failure = {};                           // why the last open or exchange failed; "" if it did not
    LinkLock lock;
};

// The generation of the link as a call found it on entry; a call of several exchanges holds every one of them to
// it.
inline std::uint32_t LinkGeneration(const CommLink &link)
{
    return link.generation.load(std::memory_order_relaxed);
}

// Holds a link's lock for one call. The link's generation is noted before the wait, so a call that waited while
// its link was given back, and perhaps opened again for another port, is told so instead of running there.
class LinkHold {
public:
    explicit LinkHold(CommLink &link) : LinkHold(link, LinkGeneration(link)) {}
    LinkHold(CommLink &link, std::uint32_t generation) : link_(link), generation_(generation)
    {
        link_.lock.lock();
    }
    ~LinkHold() { link_.lock.unlock(); }
    LinkHold(const LinkHold &) = delete;
    LinkHold &operator=(const LinkHold &) = delete;

    // Whether the link is still the one the caller had: not given back, before the call or while it waited.
    bool current() const { return generation_ % 2 == 0 && LinkGeneration(link_) == generation_; }

private:
    CommLink &link_;
    const std::uint32_t generation_;
};

// Each takes the link's lock. LinkOpen closes a port still open first; when it fails, no port is left open. The
// port opens with the receive time-out `recvTimeoutMs`, which also bounds the connect of a network port when it
// is longer than the connect bound.
int LinkOpen(CommLink &link, const char *port, std::uint32_t baud, std::uint32_t recvTimeoutMs);
// ERR_PARAM on a link given back.
int LinkSetRecvTimeout(CommLink &link, std::uint32_t milliseconds);
int LinkSetTrace(CommLink &link, quelt_trace_callback callback, void *context);
int LinkClose(CommLink &link);
// Closes whatever is open, in any mode, and puts the record back in its first state, ready for the pool; the
// link's pointer stands for nothing from now on. On a link given back already (by another close that got the lock
// first) it touches nothing, returns ERR_PORT and leaves `retired` false.
int LinkRetire(CommLink &link, bool &retired);

// A link whose port was opened by the parent of this fork() child: it answers ERR_COMM and never touches the port.
bool LinkIsInherited(const CommLink &link);

// Called by exchanges with the lock held: the next exchange resynchronises first, and a network link drops its
// connection (a new one carries nothing of the old stream; the next exchange connects again).
void NoteFailedExchange(CommLink &link);
// Words why the exchange that just returned `status` failed into link.failure; clears it for STATUS_OK.
void NoteExchangeOutcome(CommLink &link, int status);
// Copies link.failure into `text`, as quelt_last_error gives it: ERR_PARAM for a link given back.
int LinkLastError(CommLink &link, char *text, std::uint32_t size);

}  // namespace quelt
