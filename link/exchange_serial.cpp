// The serial exchange: purge, one write of the whole frame, then the hunt for a start byte and the reads of
// address, length, payload and check.
#include "comm_link.h"
#include "exchange_paths.h"
#include "quelt.h"

namespace quelt {
namespace {

bool ReadByte(std::uint8_t &byte)
{
    return PortRead(CommLink.port, &byte, 1, CommLink.bytesRead) && CommLink.bytesRead == 1;
}

}  // namespace

int ExchangeSerial(ExchangeArea &area, std::uint32_t frameSize, std::uint8_t &replyLength)
{
    PortPurge(CommLink.port, PurgeKind::Output);
    PortPurge(CommLink.port, PurgeKind::Input);
    if (!PortWrite(CommLink.port, area.bytes, frameSize, CommLink.bytesWritten) ||
        CommLink.bytesWritten < frameSize)
        return ERR_COMM;

    // The hunt is bounded by the receive time-out: a line that streams noise or empty frames fails the call
    // instead of holding it for ever.
    const std::uint64_t huntStart = PortClockMs();
    auto huntExpired = [huntStart] { return PortClockMs() - huntStart >= CommLink.timeouts.readTotalConstant; };
    for (;;) {
        std::uint8_t byte = 0;
        if (!ReadByte(byte))
            return ERR_COMM;
        if (!IsResponseStart(byte)) {
            if (huntExpired())
                return ERR_COMM;
            continue;
        }
        std::uint8_t address = 0;
        std::uint8_t length = 0;
        if (!ReadByte(address) || !ReadByte(length))
            return ERR_COMM;
        if (length == 0) {
            // An empty frame is skipped; the hunt goes on with the very next byte, its check byte included.
            if (huntExpired())
                return ERR_COMM;
            continue;
        }
        const std::uint32_t rest = length + 1u;  // payload and check byte
        if (!PortRead(CommLink.port, area.bytes, rest, CommLink.bytesRead) || CommLink.bytesRead < rest)
            return ERR_COMM;
        return AcceptReply(area, address, length, replyLength);
    }
}

}  // namespace quelt
