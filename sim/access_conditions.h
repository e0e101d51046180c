// The access bits of a sector trailer: decoding them, and what each condition lets key A or key B do.
#pragma once

#include <array>
#include <cstdint>

#include "card_layout.h"

namespace quelt::sim {

// Decrement also stands for transfer and restore: the card grants the three together.
enum class DataOperation { Read, Write, Increment, Decrement };
enum class TrailerField { KeyA, AccessBits, KeyB };  // AccessBits includes the general-purpose byte

// The condition C1C2C3 (as a number, C1 the high bit) of each group: 0 to 2 data, 3 the trailer.
struct AccessConditions {
    std::array<std::uint8_t, 4> condition;
    bool valid;  // false when a bit and its inverted copy disagree
};

AccessConditions DecodeAccessBits(const std::uint8_t *bytes);  // the three bytes at trailer offset 6
std::array<std::uint8_t, 3> EncodeAccessBits(const std::array<std::uint8_t, 4> &condition);

// Where the trailer lets key B be read, key B authenticates but opens nothing.
bool KeyOpensSector(std::uint8_t trailerCondition, KeyType key);
bool DataAllows(std::uint8_t condition, DataOperation operation, KeyType key);
bool TrailerReadAllows(std::uint8_t condition, TrailerField field, KeyType key);
bool TrailerWriteAllows(std::uint8_t condition, TrailerField field, KeyType key);

}  // namespace quelt::sim
