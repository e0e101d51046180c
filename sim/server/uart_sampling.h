// What a UART at one rate makes of bytes sent at another: it samples the sender's bits at its own bit times,
// so a wrong rate gives garbage or nothing. The emulator's line hears the host through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quelt::sim {

// The bytes a UART receiving 8N1 at `receiverBaud` assembles from `bytes` sent back to back at `senderBaud`,
// the line idle before and after. It looks for a start bit at 16 samples a bit and reads each bit in its
// middle; a byte without its stop bit (a framing error) is left out, as firmware drops a byte its UART flags.
// Rates a few percent apart still give the bytes sent.
std::vector<std::uint8_t> SampleAtRate(const std::uint8_t *bytes, std::size_t count, std::uint32_t senderBaud,
                                       std::uint32_t receiverBaud);

}  // namespace quelt::sim
