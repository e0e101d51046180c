// Runs one library call chosen by the fuzz input against the fake line and checks it against a reference
// reading of the same reader bytes: the status, every byte the call writes out, that nothing is written on an
// error, and that the call sent the frame its arguments ask for. Any difference aborts the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/expect.h"

namespace quelt::fuzz {

// What the reader's bytes amount to: a library error, or a reply payload (status byte first).
struct ReferenceReply {
    int result = 0;  // 0, ERR_FRAME or ERR_COMM
    std::vector<std::uint8_t> payload;
};

using ReferenceFn = ReferenceReply (*)(const std::uint8_t *line, std::size_t size,
                                       const std::vector<std::uint8_t> &requestFrame);

// data[0] picks the call, data[1] its argument byte; the rest is what the reader sends.
void RunOneCall(const std::uint8_t *data, std::size_t size, ReferenceFn reference);

}  // namespace quelt::fuzz
