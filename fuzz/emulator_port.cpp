// The serial port operations over an in-process emulator. Writes go through the request parser to the emulator;
// reads take its replies and time out, with what they have, once none is left. The clock moves only while the
// line settles, so no exchange ever ends on a time-out that a real reply would have beaten.
#include "emulator_port.h"

#include <deque>

#include "../link/packet.h"
#include "../link/serial_port.h"
#include "emulator.h"

namespace quelt {
namespace {

constexpr int kEmulatorPort = 3;

sim::Emulator *gEmulator = nullptr;
sim::RequestParser gParser;
std::deque<std::uint8_t> gReplies;
std::uint64_t gClockMs = 0;

}  // namespace

namespace fuzz {

void ConnectEmulator(sim::Emulator *emulator)
{
    gEmulator = emulator;
    gParser.Reset();
    gReplies.clear();
}

}  // namespace fuzz

bool PortOpen(SerialPort &port, const char *)
{
    port = SerialPort{};
    port.fd = kEmulatorPort;
    return true;
}

bool PortIsOpen(const SerialPort &port)
{
    return port.fd == kEmulatorPort;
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

void PortPurge(SerialPort &)
{
    gReplies.clear();
}

bool PortWrite(SerialPort &port, const std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred)
{
    transferred = count;
    for (std::uint32_t i = 0; i < count && gEmulator != nullptr; ++i) {
        if (!gParser.Feed(bytes[i]))
            continue;
        std::vector<std::uint8_t> reply;
        if (gEmulator->HandleRequest(gParser.frame(), reply))
            gReplies.insert(gReplies.end(), reply.begin(), reply.end());
    }
    return PortIsOpen(port);
}

bool PortRead(SerialPort &port, std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred)
{
    transferred = 0;
    while (transferred < count && !gReplies.empty()) {
        bytes[transferred++] = gReplies.front();
        gReplies.pop_front();
    }
    return PortIsOpen(port);
}

// Settling finds a quiet line: the emulator never answers late.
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

// No USB here: the driver's links are serial.
bool LoadPacketLibrary(PacketLibrary &)
{
    return false;
}

}  // namespace quelt
