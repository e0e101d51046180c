// The reader's side of the line, fed from a fuzz input: the port operations (link/serial_port.h) and the
// packet library (link/packet.h) are implemented over it instead of a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quelt::fuzz {

struct FakeLine {
    const std::uint8_t *data = nullptr;  // what the reader sends
    std::size_t size = 0;
    std::size_t position = 0;
    std::vector<std::uint8_t> written;      // what the library sent, all of it
    std::vector<std::uint32_t> writeSizes;  // the size of each write call or packet
};

extern FakeLine gLine;

// Starts a new exchange: the reader will send `data`; nothing written so far.
void ResetLine(const std::uint8_t *data, std::size_t size);

}  // namespace quelt::fuzz
