// The serial port as a link's transport: open and configure, tune the receive time-out, close.
#include "link/transport.h"
#include "quelt.h"

namespace quelt {
namespace {

constexpr std::uint32_t kQueueSize = 1024;

int Open(CommLink &link, const char *port, std::uint32_t baud)
{
    const PortTimeouts initial = link.timeouts;
    if (!PortOpen(link.port, port)) {
        char words[160];
        PortOpenErrorText(link.port, words, sizeof words);
        FailureAdd(link.failure, "open ");
        FailureAdd(link.failure, port);
        FailureAdd(link.failure, ": ");
        FailureAdd(link.failure, words);
        return ERR_PORT;
    }
    if (!PortGetSettings(link.port, link.portSettings)) {
        FailureAdd(link.failure, "not a serial port: its line settings cannot be read");
        return ERR_PORT;
    }
    PortConfigureLine(link.portSettings, baud);
    if (!PortSetSettings(link.port, link.portSettings)) {
        FailureAdd(link.failure, "the port does not take the line settings (8N1 at this rate)");
        return ERR_PORT;
    }
    if (!PortSetQueues(link.port, kQueueSize, kQueueSize))
        return ERR_PORT;
    if (!PortGetTimeouts(link.port, link.timeouts))
        return ERR_PORT;
    link.timeouts = initial;
    if (!PortSetTimeouts(link.port, link.timeouts))
        return ERR_PORT;
    link.openSettling = SettlingAfterOpen(baud);
    return STATUS_OK;
}

bool SetRecvTimeout(CommLink &link, std::uint32_t milliseconds)
{
    if (!PortGetTimeouts(link.port, link.timeouts))
        return false;
    link.timeouts.readTotalConstant = milliseconds;
    return PortSetTimeouts(link.port, link.timeouts);
}

bool IsOpen(const CommLink &link)
{
    return PortIsOpen(link.port);
}

bool Close(CommLink &link)
{
    return PortClose(link.port);
}

void Forget(CommLink &link)
{
    PortForget(link.port);
}

}  // namespace

const Transport kSerialTransport = {true, Open, SetRecvTimeout, ExchangeSerial, IsOpen, Close, Forget};

}  // namespace quelt
