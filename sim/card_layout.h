// Where things are on a MIFARE Classic card: sizes, sectors, trailers and the identification of each kind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quelt::sim {

enum class CardKind { Mini, Classic1K, Classic4K };

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kKeySize = 6;
using Block = std::array<std::uint8_t, kBlockSize>;
using Key = std::array<std::uint8_t, kKeySize>;

enum class KeyType { A, B };

// Trailer bytes: key A, then the access bits and the general-purpose byte, then key B.
constexpr std::size_t kTrailerKeyA = 0;
constexpr std::size_t kTrailerAccess = 6;  // three access-bit bytes and the general-purpose byte
constexpr std::size_t kTrailerKeyB = 10;

constexpr std::uint8_t kCascadeTag = 0x88;  // first byte of a cascade level that does not end the UID

inline std::size_t BlockCount(CardKind kind)
{
    switch (kind) {
    case CardKind::Mini:
        return 20;
    case CardKind::Classic1K:
        return 64;
    case CardKind::Classic4K:
        return 256;
    }
    return 0;
}

// The first 32 sectors of a 4K card have 4 blocks; the last 8 have 16.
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

// The access-bit group of a block: 0 to 2 for data (five blocks each in a 16-block sector), 3 for the trailer.
inline unsigned AccessGroupOf(std::size_t block)
{
    std::size_t sector = SectorOf(block);
    std::size_t offset = block - FirstBlockOf(sector);
    if (IsTrailer(block))
        return 3;
    return static_cast<unsigned>(BlocksInSector(sector) == 4 ? offset : offset / 5);
}

// ATQA in air order and SAK, as the card answers them.
inline std::array<std::uint8_t, 2> DefaultAtqa(CardKind kind, std::size_t uidSize)
{
    std::uint8_t low = kind == CardKind::Classic4K ? 0x02 : 0x04;
    return {static_cast<std::uint8_t>(uidSize == 7 ? low | 0x40 : low), 0x00};
}

inline std::uint8_t DefaultSak(CardKind kind)
{
    switch (kind) {
    case CardKind::Mini:
        return 0x09;
    case CardKind::Classic1K:
        return 0x08;
    case CardKind::Classic4K:
        return 0x18;
    }
    return 0;
}

}  // namespace quelt::sim
