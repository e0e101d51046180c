// The Flipper NFC file of a MIFARE Classic card: `Key: value` lines, the card's UID, ATQA and SAK, its type, then
// one `Block N:` line per block, bytes as spaced hex pairs and `??` for a byte not read. Versions 2 to 4 are
// read (2 wrote the ATQA least significant byte first, 3 and 4 most significant first); version 4 is written.
#include <algorithm>
#include <cctype>
#include <sstream>

#include "mifare/dump_parts.h"
#include "mifare/file_io.h"
#include "mifare/hex.h"
#include "mifare/text.h"

namespace quelt::mifare::dump {
namespace {

constexpr char kFileType[] = "Flipper NFC device";
constexpr char kClassicDevice[] = "Mifare Classic";
constexpr int kVersionWritten = 4;

struct TypeName {
    CardKind kind;
    const char *name;
};
constexpr TypeName kTypeNames[] = {{CardKind::Mini, "MINI"},
                                   {CardKind::Classic1K, "1K"},
                                   {CardKind::Classic2K, "2K"},
                                   {CardKind::Classic4K, "4K"}};

[[noreturn]] void FailAt(const std::string &name, std::size_t number, const std::string &what)
{
    throw FileError(name + ": line " + std::to_string(number) + ": " + what);
}

// "7A E3 ?? D8": the bytes, `??` marking one not known where `unknown` is given; false for any other text.
bool ParseSpacedBytes(const std::string &text, std::vector<std::uint8_t> &bytes, ByteMask *unknown = nullptr)
{
    std::istringstream words(text);
    std::string word;
    std::vector<std::uint8_t> parsed;
    ByteMask marks = 0;
    while (words >> word) {
        if (word.size() != 2 || parsed.size() >= kBlockSize)
            return false;
        if (unknown != nullptr && word == "\?\?") {
            marks = static_cast<ByteMask>(marks | 1u << parsed.size());
            parsed.push_back(0);
            continue;
        }
        int high = HexDigitValue(word[0]), low = HexDigitValue(word[1]);
        if (high < 0 || low < 0)
            return false;
        parsed.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    bytes = std::move(parsed);
    if (unknown != nullptr)
        *unknown = marks;
    return true;
}

enum class BlockKey { None, Number, Malformed };

constexpr char kBlockPrefix[] = "Block ";

// "Block 12" -> 12; None for a key that is not a block's; Malformed for "Block " and anything but a number
// ("Block -1", "Block x"). A number too long for any card is read as one past every card's last block (the
// messages quote the line's own number).
BlockKey ParseBlockKey(const std::string &key, std::size_t &block)
{
    if (key.compare(0, sizeof kBlockPrefix - 1, kBlockPrefix) != 0)
        return BlockKey::None;
    std::string number = key.substr(sizeof kBlockPrefix - 1);
    if (number.empty() || !std::all_of(number.begin(), number.end(), ::isdigit))
        return BlockKey::Malformed;
    block = number.size() > 6 ? 1'000'000 : std::stoul(number);
    return BlockKey::Number;
}

// The header's keys: each may be given once, and a key given twice makes the file say two things.
constexpr const char *kHeaderKeys[] = {"Filetype",  "Version",  "Device type",         "UID",
                                       "ATQA",      "SAK",      "Mifare Classic type", "Data format version",
                                       "Key A map", "Key B map"};

}  // namespace

CardImage ParseFlipper(const std::string &content, const std::string &name, const std::vector<std::uint8_t> *uid,
                       std::vector<std::string> *notes)
{
    std::istringstream lines(WithoutByteOrderMark(content));
    std::string line;
    int version = 0;
    std::vector<std::pair<std::string, std::size_t>> headerLines;
    std::optional<CardKind> kind;
    bool fileType = false, classic = false;
    std::vector<std::uint8_t> atqa;
    CardEntry entry;
    entry.uidField = "UID";
    std::vector<std::pair<Block, ByteMask>> blocks;
    std::vector<bool> seen;
    for (std::size_t number = 1; std::getline(lines, line); ++number) {
        line = Trimmed(line);
        if (line.empty() || line[0] == '#')
            continue;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            FailAt(name, number, "expected 'Key: value', found '" + line.substr(0, 40) + "'");
        std::string key = Trimmed(line.substr(0, colon)), value = Trimmed(line.substr(colon + 1));
        std::vector<std::uint8_t> bytes;
        std::size_t block = 0;
        const BlockKey blockKey = ParseBlockKey(key, block);
        if (std::find(std::begin(kHeaderKeys), std::end(kHeaderKeys), key) != std::end(kHeaderKeys)) {
            auto first = std::find_if(headerLines.begin(), headerLines.end(),
                                      [&key](const auto &seen) { return seen.first == key; });
            if (first != headerLines.end())
                FailAt(name, number,
                       "a second '" + key + "' line (the first is line " + std::to_string(first->second) + ")");
            headerLines.emplace_back(key, number);
        }
        if (key == "Filetype") {
            if (value != kFileType)
                FailAt(name, number, "the file type is '" + value.substr(0, 40) + "', not '" + kFileType + "'");
            fileType = true;
        } else if (key == "Version") {
            if (value.empty() || value.size() > 2 || !std::all_of(value.begin(), value.end(), ::isdigit) ||
                std::stoi(value) < 2 || std::stoi(value) > 4)
                FailAt(name, number, "version '" + value.substr(0, 40) + "'; versions 2 to 4 are read");
            version = std::stoi(value);
        } else if (key == "Device type") {
            if (value != kClassicDevice)
                FailAt(name, number, "the device is a '" + value.substr(0, 40) + "', not a MIFARE Classic card");
            classic = true;
        } else if (key == "UID") {
            if (!ParseSpacedBytes(value, bytes) || (bytes.size() != 4 && bytes.size() != 7))
                FailAt(name, number, "expected a UID of 4 or 7 bytes as hex pairs");
            entry.uid = bytes;
        } else if (key == "ATQA") {
            if (!ParseSpacedBytes(value, bytes) || bytes.size() != 2)
                FailAt(name, number, "expected the ATQA as 2 hex pairs");
            atqa = bytes;
        } else if (key == "SAK") {
            if (!ParseSpacedBytes(value, bytes) || bytes.size() != 1)
                FailAt(name, number, "expected the SAK as 1 hex pair");
            entry.sak = bytes[0];
        } else if (key == "Mifare Classic type") {
            for (const TypeName &type : kTypeNames)
                if (value == type.name)
                    kind = type.kind;
            if (!kind)
                FailAt(name, number, "the type is '" + value.substr(0, 40) + "', not MINI, 1K, 2K or 4K");
            blocks.assign(BlockCount(*kind), {});
            seen.assign(BlockCount(*kind), false);
        } else if (key == "Data format version") {
            // Version 1 kept the keys found in key maps beside the blocks; 2 marks what was not read with `??`.
            if (value != "2")
                FailAt(name, number, "data format version '" + value.substr(0, 40) + "'; version 2 is read");
        } else if (key == "Key A map" || key == "Key B map") {
            FailAt(name, number, "a key map, which only data format version 1 has; version 2 is read");
        } else if (blockKey == BlockKey::Malformed) {
            FailAt(name, number, "'" + key.substr(0, 40) + "' is not a block number");
        } else if (blockKey == BlockKey::Number) {
            if (!kind)
                FailAt(name, number, "a block before the 'Mifare Classic type' line");
            if (block >= blocks.size())
                FailAt(name, number,
                       "block " + key.substr(sizeof kBlockPrefix - 1, 20) + " is past the card's last, " +
                           std::to_string(blocks.size() - 1));
            if (seen[block])
                FailAt(name, number, "block " + std::to_string(block) + " appears twice");
            ByteMask unknown = 0;
            if (!ParseSpacedBytes(value, bytes, &unknown) || bytes.size() != kBlockSize)
                FailAt(name, number, "expected 16 hex pairs, each hex digits or '\?\?'");
            std::copy(bytes.begin(), bytes.end(), blocks[block].first.begin());
            blocks[block].second = unknown;
            seen[block] = true;
        }
        // Other keys (fields of later firmware) say nothing the image holds.
    }
    if (!fileType)
        throw FileError(name + ": no 'Filetype: " + std::string(kFileType) + "' line");
    if (version == 0)
        throw FileError(name + ": no 'Version' line");
    if (!classic)
        throw FileError(name + ": no 'Device type: " + std::string(kClassicDevice) + "' line");
    if (!kind)
        throw FileError(name + ": no 'Mifare Classic type' line");
    auto missing = std::find(seen.begin(), seen.end(), false);
    if (missing != seen.end())
        throw FileError(name + ": no 'Block " + std::to_string(missing - seen.begin()) + "' line");
    if (!atqa.empty()) {
        // Air order is the first byte answered first; version 2 wrote it so, later versions reversed.
        if (version >= 3)
            std::swap(atqa[0], atqa[1]);
        entry.atqa = std::array<std::uint8_t, 2>{atqa[0], atqa[1]};
    }
    if (uid != nullptr && !entry.uid.empty() && entry.uid != *uid)
        throw FileError(name + ": the UID is " + Hex(entry.uid) + ", not the UID given");

    Blocks parsed;
    for (const auto &[bytes, unknown] : blocks) {
        parsed.blocks.push_back(bytes);
        parsed.unknown.push_back(unknown);
    }
    return ImageOf(std::move(parsed), name, uid, entry, notes);
}

std::string FormatFlipper(const CardImage &card)
{
    const char *type = "1K";
    for (const TypeName &name : kTypeNames)
        if (name.kind == card.kind)
            type = name.name;
    std::string text = std::string("Filetype: ") + kFileType + "\nVersion: " + std::to_string(kVersionWritten) +
                       "\nDevice type: " + kClassicDevice + "\nUID: " + SpacedHex(card.uid) +
                       "\nATQA: " + SpacedHex(std::array<std::uint8_t, 2>{card.atqa[1], card.atqa[0]}) +
                       "\nSAK: " + SpacedHex(&card.sak, 1) + "\nMifare Classic type: " + type +
                       "\nData format version: 2\n";
    for (std::size_t block = 0; block < card.blocks.size(); ++block) {
        text += "Block " + std::to_string(block) + ":";
        for (std::size_t byte = 0; byte < kBlockSize; ++byte)
            text += card.Known(block, byte) ? " " + Hex(&card.blocks[block][byte], 1) : std::string(" \?\?");
        text += "\n";
    }
    return text;
}

}  // namespace quelt::mifare::dump
