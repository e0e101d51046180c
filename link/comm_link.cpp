// Opening and configuring a link's serial port or choosing USB, tuning the receive time-out, closing.
#include "link/comm_link.h"

#include "link/link_pool.h"
#include "quelt.h"

namespace quelt {
namespace {

constexpr std::uint32_t kQueueSize = 1024;

// The time-outs every opened port starts with: a k-byte read gives up after 3000 + k ms, or after a 100 ms gap
// between bytes; a k-byte write after 100 k + 100 ms.
constexpr PortTimeouts kInitialTimeouts = {100, 1, 3000, 100, 100};

// A port just opened may still carry the tail of a reply meant for an earlier user of the line, even a 15-block
// read: it settles until it has been quiet this long, for at most twice the longer of this and the longest
// frame's time on the line.
constexpr std::uint32_t kOpenQuietMs = 50;
constexpr std::uint32_t kLongestFrameBytes = 260;
constexpr std::uint32_t kBitsPerByte = 10;  // start, 8 data bits, stop

// Compares at most three bytes and stops at the first that differs, so nothing past a short name's NUL is read.
bool StartsWith3(const char *name, const char *prefix)
{
    for (int i = 0; i < 3; ++i)
        if (name[i] != prefix[i])
            return false;
    return true;
}

std::uint32_t FrameTimeMs(std::uint32_t bytes, std::uint32_t baud)
{
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes) * kBitsPerByte * 1000;
    return static_cast<std::uint32_t>((bits + baud - 1) / baud);
}

// The port is closed (and forgotten) whatever the close returns. A port inherited across fork() is only
// forgotten: it is the parent's.
bool ClosePort(CommLink &link)
{
    if (!LinkIsInherited(link))
        return PortClose(link.port);
    const bool open = PortIsOpen(link.port);
    PortForget(link.port);
    return open;
}

int OpenSerial(CommLink &link, const char *port, std::uint32_t baud)
{
    if (!PortOpen(link.port, port))
        return ERR_PORT;
    if (!PortGetSettings(link.port, link.portSettings))
        return ERR_PORT;
    PortConfigureLine(link.portSettings, baud);
    if (!PortSetSettings(link.port, link.portSettings))
        return ERR_PORT;
    if (!PortSetQueues(link.port, kQueueSize, kQueueSize))
        return ERR_PORT;
    if (!PortGetTimeouts(link.port, link.timeouts))
        return ERR_PORT;
    link.timeouts = kInitialTimeouts;
    if (!PortSetTimeouts(link.port, link.timeouts))
        return ERR_PORT;
    const std::uint32_t frameMs = FrameTimeMs(kLongestFrameBytes, baud);
    link.settling = {true, PortClockMs(), kOpenQuietMs, 2 * (frameMs > kOpenQuietMs ? frameMs : kOpenQuietMs)};
    return STATUS_OK;
}

}  // namespace

int LinkOpen(CommLink &link, const char *port, std::uint32_t baud)
{
    if (port == nullptr)
        return ERR_PORT;
    WatchForks();
    LockGuard guard(link.lock);
    const std::uint32_t generation = link.generation.load(std::memory_order_relaxed);
    if (generation % 2 != 0)
        link.generation.store(generation + 1, std::memory_order_relaxed);  // a slot given back, opened again
    // A port still open from an earlier call is closed first, so it can be opened again and no handle leaks.
    if (PortIsOpen(link.port))
        ClosePort(link);
    link.settling = Settling{};
    link.forkGeneration = ForkGeneration();
    TraceClosed(link.trace);
    if (StartsWith3(port, "USB") || StartsWith3(port, "usb")) {
        link.mode = LinkMode::Usb;
        TraceOpened(link.trace, port);
        return STATUS_OK;
    }
    link.mode = LinkMode::Serial;
    const int status = OpenSerial(link, port, baud);
    // A port that opened but cannot be set up is closed again: kept, it would stay locked against every other
    // program until a close that the caller, told the open failed, has no reason to make.
    if (status != STATUS_OK && PortIsOpen(link.port))
        ClosePort(link);
    if (status == STATUS_OK)
        TraceOpened(link.trace, port);
    return status;
}

int LinkSetRecvTimeout(CommLink &link, std::uint32_t milliseconds)
{
    LinkHold hold(link);
    if (!hold.current())
        return ERR_PARAM;
    if (link.mode == LinkMode::Usb)
        return STATUS_OK;  // the packet library keeps its own time-outs
    if (LinkIsInherited(link) || !PortGetTimeouts(link.port, link.timeouts))
        return ERR_PORT;
    link.timeouts.readTotalConstant = milliseconds;
    return PortSetTimeouts(link.port, link.timeouts) ? STATUS_OK : ERR_PORT;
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

int LinkClose(CommLink &link)
{
    LockGuard guard(link.lock);
    TraceClosed(link.trace);
    if (link.mode == LinkMode::Usb)
        return STATUS_OK;
    return ClosePort(link) ? STATUS_OK : ERR_PORT;
}

int LinkRetire(CommLink &link, bool &retired)
{
    LinkHold hold(link);
    retired = hold.current();
    if (!retired)
        return ERR_PORT;
    link.generation.fetch_add(1, std::memory_order_relaxed);
    const int status = PortIsOpen(link.port) && !ClosePort(link) ? ERR_PORT : STATUS_OK;
    link.mode = LinkMode::Serial;
    link.timeouts = PortTimeouts{};
    link.settling = Settling{};
    TraceClosed(link.trace);
    link.trace.callback = nullptr;
    link.trace.context = nullptr;
    return status;
}

bool LinkIsInherited(const CommLink &link)
{
    return link.forkGeneration != ForkGeneration();
}

void NoteFailedExchange(CommLink &link)
{
    const std::uint32_t t = link.timeouts.readTotalConstant;
    link.settling = {true, PortClockMs(), t, 2 * t};
}

}  // namespace quelt
