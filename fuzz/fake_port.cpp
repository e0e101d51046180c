// The serial port's writes and reads over the fuzz input (quiet_port.cpp has the rest). A read takes what is left
// of the input, up to the count asked for; once the input is used up every read times out with what it has. The
// clock stands still, so the bounded hunt never ends a call before the input does. The request that brings the
// line back in step is answered at once, as a reader does, ahead of the input and off the record of writes.
#include "fuzz/fake_line.h"
#include "link/exchange_stream.h"
#include "link/serial_port.h"

namespace quelt {
namespace fuzz {

FakeLine gLine;

void ResetLine(const std::uint8_t *data, std::size_t size)
{
    gLine.data = data;
    gLine.size = size;
    gLine.position = 0;
    gLine.written.clear();
    gLine.writeSizes.clear();
}

}  // namespace fuzz

namespace {

std::uint8_t gResyncReply[5];
std::size_t gResyncLeft = 0;

}  // namespace

void PortPurge(SerialPort &) {}

bool PortWrite(SerialPort &port, const std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred)
{
    if (count == 5 && bytes[2] == 1 && bytes[3] == kResyncCommand) {
        const std::uint8_t status = kResyncReplyStatus;
        BuildFrame(FRAME_STX, bytes[1], &status, 1, gResyncReply);
        gResyncLeft = sizeof gResyncReply;
        transferred = count;
        return PortIsOpen(port);
    }
    fuzz::gLine.written.insert(fuzz::gLine.written.end(), bytes, bytes + count);
    fuzz::gLine.writeSizes.push_back(count);
    transferred = count;
    return PortIsOpen(port);
}

bool PortRead(SerialPort &port, std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred)
{
    fuzz::FakeLine &line = fuzz::gLine;
    transferred = 0;
    while (transferred < count && gResyncLeft > 0) {
        bytes[transferred++] = gResyncReply[sizeof gResyncReply - gResyncLeft];
        --gResyncLeft;
    }
    while (transferred < count && line.position < line.size)
        bytes[transferred++] = line.data[line.position++];
    return PortIsOpen(port);
}

bool PortReadBy(SerialPort &port, std::uint8_t *bytes, std::uint32_t count, std::uint64_t,
                std::uint32_t &transferred)
{
    return PortRead(port, bytes, count, transferred);
}

}  // namespace quelt
