// The part of the fuzz targets' serial port that no byte crosses: it opens (nothing behind it), takes any settings
// and time-outs, and closes. Its clock moves only while the line settles, which it always finds quiet: the input
// of a target is the reply of its next exchange, never a late one. fake_port.cpp and emulator_port.cpp add the
// purge, the writes and the reads.
#include "link/serial_port.h"

namespace quelt {
namespace {

constexpr int kFuzzPort = 3;
std::uint64_t gClockMs = 0;

}  // namespace

bool PortOpen(SerialPort &port, const char *)
{
    port = SerialPort{};
    port.fd = kFuzzPort;
    return true;
}

void PortOpenErrorText(const SerialPort &, char *text, std::uint32_t)
{
    text[0] = '\0';  // the fake port always opens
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
