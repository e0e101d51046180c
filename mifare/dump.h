// Card dumps in the formats of the MIFARE tool ecosystem, chosen by the file's extension: raw binary (.bin,
// .mfd), text (.eml, one block a line), JSON (.json) and the sector-headed text of MifareClassicTool (.mct).
//
// What each can say of bytes that are not known: .mct marks any byte (`--`); .json marks a whole key (null
// in "SectorKeys"); .bin and .eml mark nothing, so a key of zeros where a card hides that key (key A always,
// key B where the access bits hide it) is read back as not known, since zeros are what such a card shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mifare/card_image.h"
#include "mifare/file_io.h"

namespace quelt::mifare {

enum class DumpFormat { Binary, Eml, Json, Mct };

// Throws FileError for an extension that is none of the formats.
DumpFormat DumpFormatOf(const std::string &path);

// `uid`, when given, says what the card's UID is and so how long; block 0 must begin with it. Without it the
// UID comes from the JSON "Card" entry, or else from block 0: four bytes when the fifth is their check byte,
// seven otherwise. `name` is the file name that error messages use. Throws FileError.
CardImage ParseDump(DumpFormat format, const std::string &content, const std::string &name,
                    const std::vector<std::uint8_t> *uid = nullptr);
// Bytes not known are written as the format marks them, or as 00 where it cannot. `creator` is the program
// the JSON format names as the dump's maker.
std::string FormatDump(DumpFormat format, const CardImage &card, const std::string &creator);

// The whole card or an error: a card is never half loaded.
CardImage LoadDump(const std::string &path, const std::vector<std::uint8_t> *uid = nullptr);
// Through WriteFileSafely: a failed save leaves the old dump whole.
void SaveDump(const CardImage &card, const std::string &path, const std::string &creator);

// How many of the card's unknown bytes `format` cannot mark: written as 00, they read back as known.
std::size_t UnmarkedUnknownBytes(DumpFormat format, const CardImage &card);

}  // namespace quelt::mifare
