// Card dumps in the formats of the MIFARE tool ecosystem: raw binary (.bin, .mfd), text (.eml) and JSON
// (.json), chosen by the file's extension.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "card.h"

namespace quelt::sim {

// A dump that cannot be read or written; the message names the file and, where it helps, the line or size.
struct DumpError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class DumpFormat { Binary, Eml, Json };

// Throws DumpError for an extension that is none of the formats.
DumpFormat DumpFormatOf(const std::string &path);

// `uid`, when given, says what the card's UID is and so how long; block 0 must begin with it. Without it the
// UID comes from the JSON "Card" entry, or else from block 0: four bytes when the fifth is their check byte,
// seven otherwise. `name` is the file name that error messages use.
CardImage ParseDump(DumpFormat format, const std::string &content, const std::string &name,
                    const std::vector<std::uint8_t> *uid = nullptr);
// `creator` is the program the JSON format names as the dump's maker; the other formats carry no name.
std::string FormatDump(DumpFormat format, const CardImage &card, const std::string &creator = "quelt-sim");

// The whole card or an error: a card is never half loaded.
CardImage LoadDump(const std::string &path, const std::vector<std::uint8_t> *uid = nullptr);
// Writes to a file beside `path` first and renames it over `path`, so a failed save leaves the old dump whole.
void SaveDump(const CardImage &card, const std::string &path, const std::string &creator = "quelt-sim");

}  // namespace quelt::sim
