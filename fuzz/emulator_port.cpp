// The serial port's writes and reads over an in-process emulator (quiet_port.cpp has the rest). Writes go through
// the request parser to the emulator; reads take its replies and time out, with what they have, once none is
// left. The clock stands still, so no exchange ever ends on a time-out that a real reply
// would have beaten.
#include "fuzz/emulator_port.h"

#include <deque>

#include "link/packet.h"
#include "link/serial_port.h"
#include "sim/emulator.h"

namespace quelt {
namespace {

sim::Emulator *gEmulator = nullptr;
sim::RequestParser gParser;
std::deque<std::uint8_t> gReplies;

}  // namespace

namespace fuzz {

void ConnectEmulator(sim::Emulator *emulator)
{
    gEmulator = emulator;
    gParser.Reset();
    gReplies.clear();
}

}  // namespace fuzz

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

bool PortReadBy(SerialPort &port, std::uint8_t *bytes, std::uint32_t count, std::uint64_t,
                std::uint32_t &transferred)
{
    return PortRead(port, bytes, count, transferred);
}

// No USB here: the driver's links are serial.
bool LoadPacketLibrary(PacketLibrary &)
{
    return false;
}

}  // namespace quelt
