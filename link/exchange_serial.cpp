// The serial exchange: the stream exchange on the link's serial port.
#include "link/exchange_stream.h"

namespace quelt {

int ExchangeSerial(CommLink &link, ExchangeArea &area, std::uint32_t frameSize, ReceivedFrame &reply)
{
    return ExchangeStream(link, link.port, area, frameSize, reply);
}

}  // namespace quelt
