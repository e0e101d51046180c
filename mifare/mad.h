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

// The name of a well-known application code ("NDEF", "free", ...); null for the others.
const char *MadApplicationName(std::uint16_t aid);

}  // namespace quelt::mifare
