// The link record and the three link exports: open and configure the serial port or choose USB, tune the
// receive time-out, close.
#include "comm_link.h"

#include "quelt.h"

namespace quelt {

CommLinkRecord CommLink = {LinkMode::Serial, kNullPort, {}, {}, 0, 0};

namespace {

constexpr std::uint32_t kQueueSize = 1024;

// The time-outs every opened port starts with: a k-byte read gives up after 3000 + k ms, or after a 100 ms gap
// between bytes; a k-byte write after 100 k + 100 ms.
constexpr PortTimeouts kInitialTimeouts = {100, 1, 3000, 100, 100};

// Compares at most three bytes and stops at the first that differs, so nothing past a short name's NUL is read.
bool StartsWith3(const char *name, const char *prefix)
{
    for (int i = 0; i < 3; ++i)
        if (name[i] != prefix[i])
            return false;
    return true;
}

// Every close attempt forgets the handle, whatever the close returned: a closed handle is never used again.
bool CloseLinkPort()
{
    bool closed = PortClose(CommLink.port);
    CommLink.port = kNullPort;
    return closed;
}

}  // namespace
}  // namespace quelt

using namespace quelt;

extern "C" QUELT_EXPORT int QUELT_CALL MF_InitComm(const char *port, unsigned int baud)
{
    if (port == nullptr)
        return ERR_PORT;
    // A port still open from an earlier call is closed first, so it can be opened again and no handle leaks.
    if (PortIsUsable(CommLink.port))
        CloseLinkPort();
    if (StartsWith3(port, "USB") || StartsWith3(port, "usb")) {
        CommLink.mode = LinkMode::Usb;
        return STATUS_OK;
    }
    CommLink.mode = LinkMode::Serial;
    CommLink.port = PortOpen(port);
    if (!PortIsUsable(CommLink.port))
        return ERR_PORT;
    // A failure from here on leaves the port open and recorded, for MF_ExitComm or the next MF_InitComm.
    if (!PortGetSettings(CommLink.port, CommLink.portSettings))
        return ERR_PORT;
    PortConfigureLine(CommLink.portSettings, baud);
    if (!PortSetSettings(CommLink.port, CommLink.portSettings))
        return ERR_PORT;
    if (!PortSetQueues(CommLink.port, kQueueSize, kQueueSize))
        return ERR_PORT;
    if (!PortGetTimeouts(CommLink.port, CommLink.timeouts))
        return ERR_PORT;
    CommLink.timeouts = kInitialTimeouts;
    if (!PortSetTimeouts(CommLink.port, CommLink.timeouts))
        return ERR_PORT;
    return STATUS_OK;
}

extern "C" QUELT_EXPORT int QUELT_CALL MF_SetRecvTimeout(unsigned int milliseconds)
{
    if (CommLink.mode == LinkMode::Usb)
        return STATUS_OK;  // the packet library keeps its own time-outs
    if (!PortGetTimeouts(CommLink.port, CommLink.timeouts))
        return ERR_PORT;
    CommLink.timeouts.readTotalConstant = milliseconds;
    return PortSetTimeouts(CommLink.port, CommLink.timeouts) ? STATUS_OK : ERR_PORT;
}

extern "C" QUELT_EXPORT int QUELT_CALL MF_ExitComm(void)
{
    if (CommLink.mode == LinkMode::Usb)
        return STATUS_OK;
    return CloseLinkPort() ? STATUS_OK : ERR_PORT;
}
