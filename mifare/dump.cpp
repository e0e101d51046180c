#include "mifare/dump.h"

#include <algorithm>

#include "mifare/access_conditions.h"
#include "mifare/dump_parts.h"
#include "mifare/hex.h"

namespace quelt::mifare {
namespace {

// The UID that block 0 starts with, when nothing else says how long it is.
std::vector<std::uint8_t> UidOfBlockZero(const Block &zero)
{
    bool fourBytes = (zero[0] ^ zero[1] ^ zero[2] ^ zero[3]) == zero[4];
    return std::vector<std::uint8_t>(zero.begin(), zero.begin() + (fourBytes ? 4 : 7));
}

dump::Blocks ParseBinary(const std::string &content, const std::string &name)
{
    if (content.size() % kBlockSize != 0 || !KindOfBlockCount(content.size() / kBlockSize)) {
        std::string detail = content.size() == 2048 ? " (the 2K card is not modelled)" : "";
        throw FileError(name + ": " + std::to_string(content.size()) +
                        " bytes; a raw dump holds 320, 1024 or 4096" + detail);
    }
    dump::Blocks parsed;
    parsed.blocks.resize(content.size() / kBlockSize);
    for (std::size_t i = 0; i < content.size(); ++i)
        parsed.blocks[i / kBlockSize][i % kBlockSize] = static_cast<std::uint8_t>(content[i]);
    return parsed;
}

bool AllZero(const std::uint8_t *bytes, std::size_t count)
{
    return std::all_of(bytes, bytes + count, [](std::uint8_t byte) { return byte == 0; });
}

// A format that marks nothing still holds what a card showed: zeros in place of a key the card hides.
void MarkHiddenKeysOfZeros(CardImage &image)
{
    for (std::size_t sector = 0; sector < SectorCount(image.kind); ++sector) {
        std::size_t trailer = TrailerOf(sector);
        const Block &bytes = image.blocks[trailer];
        if (AllZero(&bytes[kTrailerKeyA], kKeySize))
            image.MarkUnknown(trailer, kTrailerKeyA, kKeySize);
        AccessConditions access = DecodeAccessBits(&bytes[kTrailerAccess]);
        bool keyBShown = access.valid() &&
                         TrailerReadHolders(access.condition[kTrailerGroup], TrailerField::KeyB) != Holders::Never;
        if (!keyBShown && AllZero(&bytes[kTrailerKeyB], kKeySize))
            image.MarkUnknown(trailer, kTrailerKeyB, kKeySize);
    }
}

}  // namespace

namespace dump {

CardImage ImageOf(Blocks parsed, const std::string &name, std::vector<std::uint8_t> uid)
{
    std::optional<CardKind> kind = KindOfBlockCount(parsed.blocks.size());
    if (!kind) {
        std::string detail = parsed.blocks.size() == 128 ? " (the 2K card is not modelled)" : "";
        throw FileError(name + ": " + std::to_string(parsed.blocks.size()) +
                        " blocks; a dump holds 20 (Mini), 64 (1K) or 256 (4K)" + detail);
    }
    CardImage image;
    image.kind = *kind;
    image.blocks = std::move(parsed.blocks);
    image.unknown = std::move(parsed.unknown);
    for (std::size_t byte = 0; byte < (uid.empty() ? 7 : uid.size()); ++byte)
        if (!image.Known(0, byte))
            throw FileError(name + ": the UID bytes of block 0 are not known");
    if (uid.empty())
        uid = UidOfBlockZero(image.blocks[0]);
    if (!std::equal(uid.begin(), uid.end(), image.blocks[0].begin()))
        throw FileError(name + ": block 0 does not begin with the UID " + Hex(uid));
    image.uid = std::move(uid);
    image.atqa = DefaultAtqa(image.kind, image.uid.size());
    image.sak = DefaultSak(image.kind);
    return image;
}

bool ParseBlockText(const std::string &text, Block &block, ByteMask *unknown)
{
    if (text.size() != 2 * kBlockSize)
        return false;
    Block parsed{};
    ByteMask marks = 0;
    for (std::size_t i = 0; i < kBlockSize; ++i) {
        char high = text[2 * i], low = text[2 * i + 1];
        if (unknown != nullptr && high == '-' && low == '-') {
            marks = static_cast<ByteMask>(marks | 1u << i);
            continue;
        }
        int h = HexDigitValue(high), l = HexDigitValue(low);
        if (h < 0 || l < 0)
            return false;
        parsed[i] = static_cast<std::uint8_t>(h << 4 | l);
    }
    block = parsed;
    if (unknown != nullptr)
        *unknown = marks;
    return true;
}

std::string BlockText(const Block &block, ByteMask unknown)
{
    std::string text;
    for (std::size_t i = 0; i < kBlockSize; ++i)
        text += (unknown >> i & 1u) ? std::string("--") : Hex(&block[i], 1);
    return text;
}

}  // namespace dump

DumpFormat DumpFormatOf(const std::string &path)
{
    std::string extension = ExtensionOf(path);
    if (extension == ".bin" || extension == ".mfd")
        return DumpFormat::Binary;
    if (extension == ".eml")
        return DumpFormat::Eml;
    if (extension == ".json")
        return DumpFormat::Json;
    if (extension == ".mct")
        return DumpFormat::Mct;
    throw FileError(path + ": unknown dump format; use .bin, .mfd, .eml, .json or .mct");
}

CardImage ParseDump(DumpFormat format, const std::string &content, const std::string &name,
                    const std::vector<std::uint8_t> *uid)
{
    std::vector<std::uint8_t> given = uid ? *uid : std::vector<std::uint8_t>{};
    CardImage image;
    switch (format) {
    case DumpFormat::Binary:
        image = dump::ImageOf(ParseBinary(content, name), name, given);
        MarkHiddenKeysOfZeros(image);
        return image;
    case DumpFormat::Eml:
        image = dump::ImageOf(dump::ParseEml(content, name), name, given);
        MarkHiddenKeysOfZeros(image);
        return image;
    case DumpFormat::Json:
        return dump::ParseJson(content, name, uid);
    case DumpFormat::Mct:
        return dump::ImageOf(dump::ParseMct(content, name), name, given);
    }
    throw FileError(name + ": unknown dump format");
}

std::string FormatDump(DumpFormat format, const CardImage &card, const std::string &creator)
{
    std::string text;
    switch (format) {
    case DumpFormat::Binary:
        for (const Block &block : card.blocks)
            text.append(block.begin(), block.end());
        return text;
    case DumpFormat::Eml:
        return dump::FormatEml(card);
    case DumpFormat::Json:
        return dump::FormatJson(card, creator);
    case DumpFormat::Mct:
        return dump::FormatMct(card);
    }
    return text;
}

CardImage LoadDump(const std::string &path, const std::vector<std::uint8_t> *uid)
{
    DumpFormat format = DumpFormatOf(path);
    return ParseDump(format, ReadFile(path, {kMaxCardFileBytes, "a dump"}), path, uid);
}

void SaveDump(const CardImage &card, const std::string &path, const std::string &creator)
{
    WriteFileSafely(path, FormatDump(DumpFormatOf(path), card, creator));
}

std::size_t UnmarkedUnknownBytes(DumpFormat format, const CardImage &card)
{
    CardImage again = ParseDump(format, FormatDump(format, card, "quelt"), "check", &card.uid);
    std::size_t lost = 0;
    for (std::size_t block = 0; block < card.blocks.size(); ++block)
        for (std::size_t byte = 0; byte < kBlockSize; ++byte)
            lost += !card.Known(block, byte) && again.Known(block, byte) ? 1 : 0;
    return lost;
}

}  // namespace quelt::mifare
