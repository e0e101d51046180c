// The serial port's writes and reads over the fuzz input (quiet_port.cpp has the rest). A read takes what is left
// of the input, up to the count asked for; once the input is used up every read times out with what it has. The
// clock stands still but for settling, so the bounded hunt never ends a call before the input does.
#include "fuzz/fake_line.h"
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

void PortPurge(SerialPort &) {}

bool PortWrite(SerialPort &port, const std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred)
{
    fuzz::gLine.written.insert(fuzz::gLine.written.end(), bytes, bytes + count);
    fuzz::gLine.writeSizes.push_back(count);
    transferred = count;
    return PortIsOpen(port);
}

bool PortRead(SerialPort &port, std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred)
{
    fuzz::FakeLine &line = fuzz::gLine;
    transferred = 0;
    while (transferred < count && line.position < line.size)
        bytes[transferred++] = line.data[line.position++];
    return PortIsOpen(port);
}

}  // namespace quelt
