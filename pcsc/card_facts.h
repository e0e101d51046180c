// What the driver knows of MIFARE Classic cards: the kind a SAK names, the sectors, the value-block format, and
// the reader's status bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace quelt::pcsc {

enum class CardKind { Mini, Classic1K, Classic4K };

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kKeySize = 6;
constexpr std::size_t kMaxBlocksPerFrame = 15;  // the reader's block count is a byte, and 16 blocks fill no frame
using Block = std::array<std::uint8_t, kBlockSize>;
using Key = std::array<std::uint8_t, kKeySize>;

enum class KeyType { A, B };

constexpr std::uint8_t kSelCl2 = 0x95;      // cascade level 2, the rest of a 7-byte UID
constexpr std::uint8_t kCascadeTag = 0x88;  // first UID byte of a cascade level that does not end the UID

inline std::optional<CardKind> KindOfSak(std::uint8_t sak)
{
    switch (sak) {
    case 0x09:
        return CardKind::Mini;
    case 0x08:
        return CardKind::Classic1K;
    case 0x18:
        return CardKind::Classic4K;
    default:
        return std::nullopt;
    }
}

inline std::size_t BlockCount(CardKind kind)
{
    return kind == CardKind::Mini ? 20 : kind == CardKind::Classic1K ? 64 : 256;
}

// The first 32 sectors have 4 blocks; the 8 above them (4K only) have 16.
inline std::size_t SectorOf(std::size_t block)
{
    return block < 128 ? block / 4 : 32 + (block - 128) / 16;
}
inline std::size_t FirstBlockOf(std::size_t sector)
{
    return sector < 32 ? 4 * sector : 128 + 16 * (sector - 32);
}
inline std::size_t BlocksInSector(std::size_t sector)
{
    return sector < 32 ? 4 : 16;
}
inline std::size_t TrailerOf(std::size_t sector)
{
    return FirstBlockOf(sector) + BlocksInSector(sector) - 1;
}
inline bool IsTrailer(std::size_t block)
{
    return block == TrailerOf(SectorOf(block));
}

struct ValueBlock {
    std::int32_t value;
    std::uint8_t address;
};

// The card's byte order for values and operands.
inline void Int32ToLittleEndian(std::int32_t value, std::uint8_t *bytes)
{
    std::uint32_t raw;
    std::memcpy(&raw, &value, sizeof raw);
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<std::uint8_t>(raw >> (8 * i));
}
inline std::int32_t Int32FromLittleEndian(const std::uint8_t *bytes)
{
    std::uint32_t raw = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    std::int32_t value;
    std::memcpy(&value, &raw, sizeof value);
    return value;
}

// Bytes 0-3 value, 4-7 its inverse, 8-11 the value, then address, inverse, address, inverse.
inline Block EncodeValueBlock(std::int32_t value, std::uint8_t address)
{
    Block block{};
    Int32ToLittleEndian(value, block.data());
    for (int i = 0; i < 4; ++i) {
        block[8 + i] = block[i];
        block[4 + i] = static_cast<std::uint8_t>(~block[i]);
    }
    block[12] = block[14] = address;
    block[13] = block[15] = static_cast<std::uint8_t>(~address);
    return block;
}
inline std::optional<ValueBlock> DecodeValueBlock(const Block &block)
{
    for (int i = 0; i < 4; ++i)
        if (block[i] != block[8 + i] || block[i] != static_cast<std::uint8_t>(~block[4 + i]))
            return std::nullopt;
    if (block[12] != block[14] || block[13] != block[15] || block[12] != static_cast<std::uint8_t>(~block[13]))
        return std::nullopt;
    return ValueBlock{Int32FromLittleEndian(block.data()), block[12]};
}

// The reader's own status bytes: payload byte 0 of every reply.
enum class ReaderStatus : std::uint8_t {
    Ok = 0x00,
    NoCard = 0x01,          // no card answered: none in the field, or not in the state the command needs
    AuthFailed = 0x02,      // wrong key, or a UID that is not the card's
    NotPermitted = 0x03,    // the access bits, the authenticated sector or block 0 forbid the operation
    BadValueBlock = 0x05,   // a value operation on a block not in value-block format, or a result past int32
    BadArgument = 0x06,     // a payload of the wrong length or with a code the command does not take
    UnknownCommand = 0x07,  // a command code the reader does not have
};

}  // namespace quelt::pcsc
