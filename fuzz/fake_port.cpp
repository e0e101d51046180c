// The serial port operations over the fuzz input. A read takes what is left of the input, up to the count
// asked for; once the input is used up every read times out with what it has. The clock stands still but for
// settling, so the bounded hunt never ends a call before the input does.
#include "../link/serial_port.h"
#include "fake_line.h"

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
constexpr int kFuzzPort = 3;
std::uint64_t gClockMs = 0;  // moves only while the line settles
}  // namespace

bool PortOpen(SerialPort &port, const char *)
{
    port = SerialPort{};
    port.fd = kFuzzPort;
    return true;
}

bool PortIsOpen(const SerialPort &port)
{
    return port.fd == kFuzzPort;
}

bool PortGetSettings(SerialPort &port, PortSettings &settings)
{
    settings = PortSettings{};
    return PortIsOpen(port);
}

void PortConfigureLine(PortSettings &settings, std::uint32_t baud)
{
    settings.baud = baud;
}

bool PortSetSettings(SerialPort &port, PortSettings &)
{
    return PortIsOpen(port);
}

bool PortSetQueues(SerialPort &port, std::uint32_t, std::uint32_t)
{
    return PortIsOpen(port);
}

bool PortGetTimeouts(SerialPort &port, PortTimeouts &timeouts)
{
    timeouts = port.timeouts;
    return PortIsOpen(port);
}

bool PortSetTimeouts(SerialPort &port, const PortTimeouts &timeouts)
{
    port.timeouts = timeouts;
    return PortIsOpen(port);
}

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

// Settling finds a quiet line (the input is the reply of the next exchange): the wait passes with nothing read.
bool PortReadAvailable(SerialPort &port, std::uint8_t *, std::uint32_t, std::uint32_t waitMs,
                       std::uint32_t &transferred)
{
    transferred = 0;
    gClockMs += waitMs;
    return PortIsOpen(port);
}

bool PortClose(SerialPort &port)
{
    const bool open = PortIsOpen(port);
    port = SerialPort{};
    return open;
}

void PortForget(SerialPort &port)
{
    port = SerialPort{};
}

std::uint64_t PortClockMs()
{
    return gClockMs;
}

}  // namespace quelt
