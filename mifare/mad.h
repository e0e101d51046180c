// The MIFARE Application Directory: which application owns each sector, kept in sector 0 (and on a 4K card in
// sector 16 too), each copy guarded by a CRC, and announced by the general-purpose byte of sector 0's trailer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mifare/card_image.h"

namespace quelt::mifare {

struct MadEntry {
    std::size_t sector;
    std::uint16_t aid;  // function cluster code in the high byte, application code in the low
};

struct MadCopy {
    std::size_t sector;  // 0, or 16 for the second part of a version 2 directory
    bool known;          // false when the dump does not know every byte of it; the rest is then empty
    std::uint8_t crc;    // as stored
    std::uint8_t computedCrc;
    std::uint8_t info;  // the sector of the card publisher, 0 for none
    std::vector<MadEntry> entries;

    bool crcOk() const { return known && crc == computedCrc; }
};

struct Mad {
    unsigned version;  // from the general-purpose byte: 1, 2, or what else it holds
    std::vector<MadCopy> copies;
};

// None unless sector 0's general-purpose byte announces a directory (and that byte is known).
std::optional<Mad> ReadMad(const CardImage &card);

// CRC-8 of the directory: polynomial x^8 + x^4 + x^3 + x^2 + 1, preset 0xC7, over the bytes after the CRC.
std::uint8_t MadCrc(const std::uint8_t *bytes, std::size_t count);

// Application codes with a meaning of their own.
constexpr std::uint16_t kMadFree = 0x0000;
constexpr std::uint16_t kMadNotApplicable = 0x0005;  // the sector does not exist on this card
constexpr std::uint16_t kNdefAid = 0xE103;

// The directory as a writer works on it: the application of each sector of the card, by sector number. The
// directory's own sectors (0, and 16 with version 2) hold no entry of their own and stay kMadFree here.
struct MadLayout {
    unsigned version = 1;        // 1, or 2 where the card has more than 16 sectors
    std::uint8_t publisher = 0;  // the info byte: the sector of the card publisher, 0 for none
    std::vector<std::uint16_t> aids;

    // The sectors of the directory itself: {0}, or {0, 16}.
    std::vector<std::size_t> DirectorySectors() const;
    // The sectors given to `aid`, in order.
    std::vector<std::size_t> SectorsOf(std::uint16_t aid) const;
    // Gives `aid` every sector of `wanted` that is free (or, with `takeUsed`, held by another application), the
    // directory's own sectors never; returns those given.
    std::vector<std::size_t> Allocate(std::uint16_t aid, const std::vector<std::size_t> &wanted, bool takeUsed);
    // Frees every sector of `aid`.
    void Free(std::uint16_t aid);
};

// An empty directory for a card of `kind`: version 2 where it has more than 16 sectors, every sector free; on a
// 2K card the sectors of MAD2 past the card are "not applicable".
MadLayout EmptyMad(CardKind kind);
// The layout a read directory holds; throws std::runtime_error naming the copy whose CRC fails or that the
// dump does not know.
MadLayout LayoutOf(const Mad &mad, CardKind kind);
// The data of a directory sector as written: sector 0's blocks 1 and 2 (32 bytes) or sector 16's blocks 64 to 66
// (48 bytes), CRC first.
std::vector<std::uint8_t> EncodeMadSector(const MadLayout &layout, std::size_t sector);
// The general-purpose byte of sector 0 that announces the directory: C1 or C2.
std::uint8_t MadGeneralPurposeByte(unsigned version);

// The name of a well-known application code ("NDEF", "free", ...); null for the others.
const char *MadApplicationName(std::uint16_t aid);

}  // namespace quelt::mifare
