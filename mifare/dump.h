// Card dumps in the formats of the MIFARE tool ecosystem, chosen by the file's extension: raw binary (.bin,
// .mfd), text (.eml, one block a line), JSON (.json), the sector-headed text of MifareClassicTool (.mct) and the
// Flipper NFC file (.nfc).
//
// A dump may be partial: bytes not read are not known. .mct (`--`, and a dead-sector line for a sector not read
// at all), .json (`--` in a block, null for a key) and .nfc (`??`) mark them; .bin and .eml mark nothing, so a
// key of zeros where a card hides that key (key A always, key B where the access bits hide it) is read back as
// not known, since zeros are what such a card shows, and an image with other bytes not known is not saved there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mifare/card_image.h"
#include "mifare/file_io.h"

namespace quelt::mifare {

enum class DumpFormat { Binary, Eml, Json, Mct, Flipper };

// ".bin, .mfd, .eml, .json, .mct or .nfc", for messages and help texts.
extern const char kDumpExtensions[];

// Throws FileError for an extension that is none of the formats.
DumpFormat DumpFormatOf(const std::string &path);

// `uid`, when given, says what the card's UID is and so how long; block 0 must begin with it. Without it the UID
// comes from block 0, its length from the ATQA bytes there and the BCC; a UID the file states elsewhere (JSON's
// "Card", the Flipper file's header) decides only where block 0 leaves it open, and where it contradicts block 0
// a warning goes to `notes`. `name` is the file name that messages use. Throws FileError.
CardImage ParseDump(DumpFormat format, const std::string &content, const std::string &name,
                    const std::vector<std::uint8_t> *uid = nullptr, std::vector<std::string> *notes = nullptr);
// Bytes not known are written as the format marks them, or as 00 where it cannot. `creator` is the program
// the JSON format names as the dump's maker.
std::string FormatDump(DumpFormat format, const CardImage &card, const std::string &creator);

// The whole card or an error: a card is never half loaded.
CardImage LoadDump(const std::string &path, const std::vector<std::uint8_t> *uid = nullptr,
                   std::vector<std::string> *notes = nullptr);
// Throws the FileError, naming `name`, for an image `format` cannot hold: bytes not known that it cannot mark
// (naming their sectors and the formats that can hold them), or a UID it would lose.
void CheckDumpHolds(DumpFormat format, const CardImage &card, const std::string &name);
// Through WriteFileSafely: a failed save leaves the old dump whole. Refuses (FileError) an image with bytes not
// known that the format cannot mark, naming their sectors and the formats that can hold them.
void SaveDump(const CardImage &card, const std::string &path, const std::string &creator);

// How many of the card's unknown bytes `format` cannot mark: written as 00, they would read back as known.
std::size_t UnmarkedUnknownBytes(DumpFormat format, const CardImage &card);
// The sectors holding such bytes, in order.
std::vector<std::size_t> SectorsNotHeld(DumpFormat format, const CardImage &card);

}  // namespace quelt::mifare
