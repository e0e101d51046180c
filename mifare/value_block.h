// Value blocks: a signed 32-bit value kept three times (once inverted) with an address byte kept four times
// (twice inverted), so that a card can refuse a torn or foreign block.
#pragma once

#include <cstdint>
#include <optional>

#include "mifare/card_layout.h"

namespace quelt::mifare {

struct ValueBlock {
    std::int32_t value;
    std::uint8_t address;  // by convention the block's own number; the card only keeps it
};

// Bytes 0-3 value, 4-7 its inverse, 8-11 the value, then address, inverse, address, inverse.
Block EncodeValueBlock(std::int32_t value, std::uint8_t address);
// None when the block is not in value-block format.
std::optional<ValueBlock> DecodeValueBlock(const Block &block);

// The card's byte order for values and operands.
std::int32_t Int32FromLittleEndian(const std::uint8_t *bytes);
void Int32ToLittleEndian(std::int32_t value, std::uint8_t *bytes);

}  // namespace quelt::mifare
