// The raw command: any payload out, the whole reply payload back, the reader's status byte included.
#include "../link/exchange.h"
#include "quelt.h"

using namespace quelt;

extern "C" QUELT_EXPORT int QUELT_CALL MF_GeneralCMD(unsigned int address, const unsigned char *payload,
                                                     unsigned int length, unsigned char *reply,
                                                     unsigned char *replyLength)
{
    ExchangeArea area;
    std::uint8_t received = 0;
    int result = ExchangeFrame(static_cast<std::uint8_t>(address), payload, static_cast<std::uint8_t>(length),
                               area, received);
    if (result != STATUS_OK)
        return result;
    for (std::uint32_t i = 0; i < received; ++i)
        reply[i] = area.bytes[i];
    *replyLength = received;
    return STATUS_OK;
}
