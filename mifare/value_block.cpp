#include "mifare/value_block.h"

#include <cstring>

namespace quelt::mifare {

std::int32_t Int32FromLittleEndian(const std::uint8_t *bytes)
{
    std::uint32_t raw = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    std::int32_t value;
    std::memcpy(&value, &raw, sizeof value);
    return value;
}

void Int32ToLittleEndian(std::int32_t value, std::uint8_t *bytes)
{
    std::uint32_t raw;
    std::memcpy(&raw, &value, sizeof raw);
    for (unsigned i = 0; i < 4; ++i)
        bytes[i] = static_cast<std::uint8_t>(raw >> (8 * i));
}

Block EncodeValueBlock(std::int32_t value, std::uint8_t address)
{
    Block block{};
    Int32ToLittleEndian(value, block.data());
    for (std::size_t i = 0; i < 4; ++i) {
        block[8 + i] = block[i];
        block[4 + i] = static_cast<std::uint8_t>(~block[i]);
    }
    block[12] = block[14] = address;
    block[13] = block[15] = static_cast<std::uint8_t>(~address);
    return block;
}

std::optional<ValueBlock> DecodeValueBlock(const Block &block)
{
    for (std::size_t i = 0; i < 4; ++i) {
        if (block[i] != block[8 + i] || block[i] != static_cast<std::uint8_t>(~block[4 + i]))
            return std::nullopt;
    }
    if (block[12] != block[14] || block[13] != block[15] || block[12] != static_cast<std::uint8_t>(~block[13]))
        return std::nullopt;
    return ValueBlock{Int32FromLittleEndian(block.data()), block[12]};
}

}  // namespace quelt::mifare
