#include "exchange.h"

#include "comm_link.h"
#include "exchange_paths.h"
#include "quelt.h"

namespace quelt {

int ExchangeFrame(std::uint8_t address, const std::uint8_t *payload, std::uint8_t length, ExchangeArea &area,
                  std::uint8_t &replyLength)
{
    std::uint32_t frameSize =
        static_cast<std::uint32_t>(BuildFrame(FRAME_STX, address, payload, length, area.bytes));
    if (CommLink.mode == LinkMode::Usb)
        return ExchangeUsb(area, frameSize, replyLength);
    return ExchangeSerial(area, frameSize, replyLength);
}

int AcceptReply(const ExchangeArea &area, std::uint8_t address, std::uint8_t length, std::uint8_t &replyLength)
{
    if (!VerifyFrame(address, length, area.bytes, area.bytes[length]))
        return ERR_FRAME;
    replyLength = length;
    return STATUS_OK;
}

int ExchangeCommand(std::uint8_t address, const std::uint8_t *payload, std::uint8_t length, std::uint8_t *data,
                    std::uint8_t *dataLength)
{
    ExchangeArea area;
    std::uint8_t replyLength = 0;
    int result = ExchangeFrame(address, payload, length, area, replyLength);
    if (result != STATUS_OK)
        return result;
    for (std::uint32_t i = 1; i < replyLength; ++i)
        data[i - 1] = area.bytes[i];
    *dataLength = static_cast<std::uint8_t>(replyLength - 1);
    return area.bytes[0];
}

}  // namespace quelt
