// The USB packet channel as a link's transport: choosing it opens nothing (the packet library is loaded at the
// first exchange) and closing it closes nothing; its time-outs are the packet library's own.
#include "link/transport.h"
#include "quelt.h"

namespace quelt {
namespace {

int Open(CommLink &, const char *, std::uint32_t)
{
    return STATUS_OK;
}

bool SetRecvTimeout(CommLink &, std::uint32_t)
{
    return true;
}

int Exchange(CommLink &link, ExchangeArea &area, std::uint32_t frameSize, ReceivedFrame &reply)
{
    return ExchangeUsb(link.trace, area, frameSize, reply);
}

bool IsOpen(const CommLink &)
{
    return false;
}

bool Close(CommLink &)
{
    return true;
}

void Forget(CommLink &) {}

}  // namespace

const Transport kUsbTransport = {false, Open, SetRecvTimeout, Exchange, IsOpen, Close, Forget};

}  // namespace quelt
