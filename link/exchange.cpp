#include "link/exchange.h"

#include "link/transport.h"
#include "quelt.h"

namespace quelt {

int ExchangeFrame(CommLink &link, std::uint32_t generation, std::uint8_t address, const std::uint8_t *payload,
                  std::uint8_t length, ExchangeArea &area, std::uint8_t &replyLength)
{
    LinkHold hold(link, generation);
    if (!hold.current())
        return ERR_PARAM;  // given back; its slot may stand for another port by now
    if (LinkIsInherited(link)) {
        FailureClear(link.failure);
        FailureAdd(link.failure, "the port belongs to the parent process, which opened it before fork()");
        return ERR_COMM;  // the port belongs to the process that opened it
    }
    const std::uint32_t frameSize =
        static_cast<std::uint32_t>(BuildFrame(FRAME_STX, address, payload, length, area.bytes));
    ReceivedFrame reply = {0, 0, 0};
    const Transport &transport = TransportOf(link.mode);
    int result = transport.exchange(link, area, frameSize, reply);
    const bool whole = result == STATUS_OK;
    if (whole && !VerifyFrame(reply.address, reply.length, area.bytes, area.bytes[reply.length]))
        result = ERR_FRAME;
    if (link.trace.on())
        TraceReceived(link.trace, whole ? &reply : nullptr, area.bytes, result);
    NoteExchangeOutcome(link, result);
    if (result != STATUS_OK) {
        if (transport.stream)
            NoteFailedExchange(link);
        return result;
    }
    replyLength = reply.length;
    return STATUS_OK;
}

int ExchangeWithStatus(CommLink &link, std::uint32_t generation, std::uint8_t address, const std::uint8_t *payload,
                       std::uint8_t length, std::uint8_t *data, std::uint8_t *dataLength)
{
    ExchangeArea area;
    std::uint8_t replyLength = 0;
    int result = ExchangeFrame(link, generation, address, payload, length, area, replyLength);
    if (result != STATUS_OK)
        return result;
    for (std::uint32_t i = 1; i < replyLength; ++i)
        data[i - 1] = area.bytes[i];
    *dataLength = static_cast<std::uint8_t>(replyLength - 1);
    return area.bytes[0];
}

}  // namespace quelt
