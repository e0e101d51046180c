// The card data one frame carries: whole 16-byte blocks, at most 15 of them.
#pragma once

#include <cstddef>

namespace quelt {

constexpr std::size_t kBlockSize = 16;
// The count is one byte, and 16 blocks would need a 259-byte payload: the length field is one byte.
constexpr std::size_t kMaxBlocksPerFrame = 15;

}  // namespace quelt
