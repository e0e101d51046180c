// The serial port operations over the fuzz input. A read takes what is left of the input, up to the count
// asked for; once the input is used up every read times out with what it has. The clock stands still, so the
// bounded hunt never ends a call before the input does.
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
constexpr PortHandle kFuzzPort = 3;
PortTimeouts gTimeouts = {};
}  // namespace

PortHandle PortOpen(const char *)
{
    return kFuzzPort;
}

bool PortIsUsable(PortHandle port)
{
    return port >= 0;
}

bool PortGetSettings(PortHandle port, PortSettings &settings)
{
    settings = PortSettings{};
    return port == kFuzzPort;
}

void PortConfigureLine(PortSettings &settings, std::uint32_t baud)
{
    settings.baud = baud;
}

bool PortSetSettings(PortHandle port, PortSettings &)
{
    return port == kFuzzPort;
}

bool PortSetQueues(PortHandle port, std::uint32_t, std::uint32_t)
{
    return port == kFuzzPort;
}

bool PortGetTimeouts(PortHandle port, PortTimeouts &timeouts)
{
    timeouts = gTimeouts;
    return port == kFuzzPort;
}

bool PortSetTimeouts(PortHandle port, const PortTimeouts &timeouts)
{
    gTimeouts = timeouts;
    return port == kFuzzPort;
}

void PortPurge(PortHandle, PurgeKind) {}

bool PortWrite(PortHandle port, const std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred)
{
    fuzz::gLine.written.insert(fuzz::gLine.written.end(), bytes, bytes + count);
    fuzz::gLine.writeSizes.push_back(count);
    transferred = count;
    return port == kFuzzPort;
}

bool PortRead(PortHandle port, std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred)
{
    fuzz::FakeLine &line = fuzz::gLine;
    transferred = 0;
    while (transferred < count && line.position < line.size)
        bytes[transferred++] = line.data[line.position++];
    return port == kFuzzPort;
}

bool PortClose(PortHandle port)
{
    return port == kFuzzPort;
}

std::uint64_t PortClockMs()
{
    return 0;
}

}  // namespace quelt
