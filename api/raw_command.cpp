// The raw command: any payload out, the whole reply payload back, the reader's status byte included.
#include "api/command.h"

using namespace quelt;

QUELT_COMMAND quelt_general_cmd(quelt_link *link, unsigned int address, const unsigned char *payload,
                                unsigned int length, unsigned char *reply, unsigned char *replyLength)
{
    const std::uint8_t count = static_cast<std::uint8_t>(length);
    if (AnyNull(link, reply, replyLength) || (count > 0 && payload == nullptr))
        return ERR_PARAM;
    ExchangeArea area;
    std::uint8_t received = 0;
    int result = ExchangeFrame(link->record, LinkGeneration(link->record), static_cast<std::uint8_t>(address),
                               payload, count, area, received);
    if (result != STATUS_OK)
        return result;
    for (std::uint32_t i = 0; i < received; ++i)
        reply[i] = area.bytes[i];
    *replyLength = received;
    return STATUS_OK;
}
