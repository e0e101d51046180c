// The kinds of MIFARE Classic card and where things are on them: sizes, sectors, trailers, how each kind
// identifies itself, and the cards of the family told apart by their SAK.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol/blocks.h"

namespace quelt::mifare {

// The layouts: 5, 16, 32 or 40 sectors.
enum class CardKind { Mini, Classic1K, Classic2K, Classic4K };

using ::quelt::kBlockSize;
constexpr std::size_t kKeySize = 6;
using Block = std::array<std::uint8_t, kBlockSize>;
using Key = std::array<std::uint8_t, kKeySize>;

enum class KeyType { A, B };

// Trailer bytes: key A, the three access-bit bytes, the general-purpose byte, key B.
constexpr std::size_t kTrailerKeyA = 0;
constexpr std::size_t kTrailerAccess = 6;
constexpr std::size_t kTrailerGeneralPurpose = 9;
constexpr std::size_t kTrailerKeyB = 10;

using ::quelt::kMaxBlocksPerFrame;

std::size_t BlockCount(CardKind kind);
std::size_t SectorCount(CardKind kind);
// "MIFARE Classic 1K" and so on.
const char *KindName(CardKind kind);

// The kind whose card has that many blocks or sectors; none for a size no kind has.
std::optional<CardKind> KindOfBlockCount(std::size_t blocks);
std::optional<CardKind> KindOfSectorCount(std::size_t sectors);

// A card the SAK of its select names. Cards of the Classic family that take the block commands have a layout;
// the others (a card in security level 2, one that speaks ISO/IEC 14443-4 only) say why they take none.
struct CardType {
    std::uint8_t sak;
    const char *name;
    std::optional<CardKind> kind;
    const char *noBlocks;  // why the card takes no block command; "" where it has a layout
};

// The card type of a SAK; null for a SAK no card of the table answers.
const CardType *CardTypeOfSak(std::uint8_t sak);
// The layout a card's SAK names; none for a SAK of a card that takes no block command, or of no card known.
std::optional<CardKind> KindOfSak(std::uint8_t sak);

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

// The access-bit group of a block: 0 to 2 for data (five blocks each in a 16-block sector), 3 for the trailer.
inline unsigned AccessGroupOf(std::size_t block)
{
    std::size_t sector = SectorOf(block);
    std::size_t offset = block - FirstBlockOf(sector);
    if (IsTrailer(block))
        return 3;
    return static_cast<unsigned>(BlocksInSector(sector) == 4 ? offset : offset / 5);
}

// ATQA in air order and SAK, as a card of the kind answers them.
std::array<std::uint8_t, 2> DefaultAtqa(CardKind kind, std::size_t uidSize);
std::uint8_t DefaultSak(CardKind kind);

}  // namespace quelt::mifare
