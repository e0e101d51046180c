// A card's memory and identity as a dump holds them: what the emulator serves, the tools read and write, and
// the offline commands show. Bytes a card kept hidden (key A always, key B where the access bits hide it) are
// marked as not known rather than taken for the zeros the card shows in their place.
#pragma once

#include <cstdint>
#include <vector>

#include "mifare/card_layout.h"

namespace quelt::mifare {

using ByteMask = std::uint16_t;  // bit i stands for byte i of a block
constexpr ByteMask kAllUnknown = 0xFFFF;

struct CardImage {
    CardKind kind = CardKind::Classic1K;
    std::vector<std::uint8_t> uid;  // 4 or 7 bytes
    std::array<std::uint8_t, 2> atqa{};
    std::uint8_t sak = 0;
    std::vector<Block> blocks;
    // Per block, the bytes that are not known; such a byte holds 0. Shorter than `blocks` (empty, say) where
    // the rest are known.
    std::vector<ByteMask> unknown;

    bool Known(std::size_t block, std::size_t byte) const;
    bool BlockKnown(std::size_t block) const;  // every byte of it
    bool FullyKnown() const;
    bool KeyKnown(std::size_t sector, KeyType key) const;
    // Marks `count` bytes from `from` of a block as not known, and sets them to 0.
    void MarkUnknown(std::size_t block, std::size_t from, std::size_t count);
};

// A trailer as delivered: keys A and B FFFFFFFFFFFF, access bits FF 07 80, general-purpose byte 69.
extern const Block kTransportTrailer;

// A card in transport state: block 0 from the UID (UID, its check byte for a 4-byte UID, SAK, ATQA, then
// manufacturer data), every trailer the transport trailer, every other block zero. `uid` holds 4 or 7 bytes.
CardImage MakeBlankCard(CardKind kind, const std::vector<std::uint8_t> &uid);

}  // namespace quelt::mifare
