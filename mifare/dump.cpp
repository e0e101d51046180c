#include "mifare/dump.h"

#include <algorithm>

#include "mifare/access_conditions.h"
#include "mifare/dump_parts.h"
#include "mifare/hex.h"

namespace quelt::mifare {
namespace {

dump::Blocks ParseBinary(const std::string &content, const std::string &name)
{
    if (content.size() % kBlockSize != 0 || !KindOfBlockCount(content.size() / kBlockSize))
        throw FileError(name + ": " + std::to_string(content.size()) +
                        " bytes; a raw dump holds 320, 1024, 2048 or 4096");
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

BlockZero ReadBlockZero(const Block &zero, bool atqaKnown)
{
    bool bcc = (zero[0] ^ zero[1] ^ zero[2] ^ zero[3]) == zero[4];
    bool four = atqaKnown && bcc && (zero[6] & 0xC0) == 0x00;
    bool seven = atqaKnown && (zero[8] & 0xC0) == 0x40;
    std::size_t size;
    if (four != seven)
        size = four ? 4 : 7;
    else if ((CardTypeOfSak(zero[5]) != nullptr) != (CardTypeOfSak(zero[7]) != nullptr))
        size = CardTypeOfSak(zero[5]) != nullptr && bcc ? 4 : 7;
    else
        size = bcc ? 4 : 7;
    std::size_t at = size == 4 ? 5 : 7;
    return {size, four != seven, {zero[at + 1], zero[at + 2]}, zero[at]};
}

CardImage ImageOf(Blocks parsed, const std::string &name, const std::vector<std::uint8_t> *uid,
                  const CardEntry &entry, std::vector<std::string> *notes)
{
    std::optional<CardKind> kind = KindOfBlockCount(parsed.blocks.size());
    if (!kind)
        throw FileError(name + ": " + std::to_string(parsed.blocks.size()) +
                        " blocks; a dump holds 20 (Mini), 64 (1K), 128 (2K) or 256 (4K)");
    CardImage image;
    image.kind = *kind;
    image.blocks = std::move(parsed.blocks);
    image.unknown = std::move(parsed.unknown);
    // A dump whose sector 0 was not read has its UID only where the caller or the file's card entry gives it.
    bool uidKnown = true;
    for (std::size_t byte = 0; byte < 7; ++byte)
        uidKnown = uidKnown && image.Known(0, byte);
    // The SAK and the ATQA after the UID, at either length.
    bool atqaKnown = true;
    for (std::size_t byte = 4; byte < 10; ++byte)
        atqaKnown = atqaKnown && image.Known(0, byte);
    const Block &zero = image.blocks[0];
    BlockZero said = ReadBlockZero(zero, atqaKnown);
    std::vector<std::uint8_t> fromBlock(zero.begin(), zero.begin() + static_cast<std::ptrdiff_t>(said.uidSize));
    // Whether block 0 holds `bytes` first, where it knows them.
    auto beginsBlockZero = [&](const std::vector<std::uint8_t> &bytes) {
        for (std::size_t i = 0; i < bytes.size() && i < kBlockSize; ++i)
            if (image.Known(0, i) && zero[i] != bytes[i])
                return false;
        return bytes.size() <= kBlockSize;
    };

    bool entryHolds = true;  // the entry's ATQA and SAK go with the UID taken
    if (uid != nullptr) {
        if (!beginsBlockZero(*uid))
            throw FileError(name + ": block 0 does not begin with the UID " + Hex(*uid));
        image.uid = *uid;
    } else if (!uidKnown) {
        if (entry.uid.empty() || !beginsBlockZero(entry.uid))
            throw FileError(name + ": the UID bytes of block 0 are not known");
        image.uid = entry.uid;
    } else if (!entry.uid.empty() && entry.uid != fromBlock && (said.decisive || !beginsBlockZero(entry.uid))) {
        entryHolds = false;
        image.uid = fromBlock;
        if (notes != nullptr)
            notes->push_back(name + ": " + entry.uidField + " is " + Hex(entry.uid) + ", but block 0 holds the " +
                             std::to_string(said.uidSize) + "-byte UID " + Hex(fromBlock) + " (ATQA " +
                             SpacedHex(said.atqa) + "): block 0's is taken");
    } else {
        image.uid = entry.uid.empty() ? fromBlock : entry.uid;
    }

    // Block 0's ATQA and SAK only where they name a card of this layout with a UID of this length.
    bool blockZeroFits = atqaKnown && said.uidSize == image.uid.size() && KindOfSak(said.sak) == image.kind &&
                         ((said.atqa[0] & 0x40) != 0) == (image.uid.size() == 7);
    image.atqa = blockZeroFits ? said.atqa : DefaultAtqa(image.kind, image.uid.size());
    image.sak = blockZeroFits ? said.sak : DefaultSak(image.kind);
    if (entryHolds && entry.atqa)
        image.atqa = *entry.atqa;
    if (entryHolds && entry.sak)
        image.sak = *entry.sak;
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

const char kDumpExtensions[] = ".bin, .mfd, .eml, .json, .mct or .nfc";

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
    if (extension == ".nfc")
        return DumpFormat::Flipper;
    throw FileError(path + ": unknown dump format; use " + kDumpExtensions);
}

CardImage ParseDump(DumpFormat format, const std::string &content, const std::string &name,
                    const std::vector<std::uint8_t> *uid, std::vector<std::string> *notes)
{
    CardImage image;
    switch (format) {
    case DumpFormat::Binary:
        image = dump::ImageOf(ParseBinary(content, name), name, uid);
        MarkHiddenKeysOfZeros(image);
        return image;
    case DumpFormat::Eml:
        image = dump::ImageOf(dump::ParseEml(content, name), name, uid);
        MarkHiddenKeysOfZeros(image);
        return image;
    case DumpFormat::Json:
        return dump::ParseJson(content, name, uid, notes);
    case DumpFormat::Mct:
        return dump::ImageOf(dump::ParseMct(content, name), name, uid);
    case DumpFormat::Flipper:
        return dump::ParseFlipper(content, name, uid, notes);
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
    case DumpFormat::Flipper:
        return dump::FormatFlipper(card);
    }
    return text;
}

CardImage LoadDump(const std::string &path, const std::vector<std::uint8_t> *uid, std::vector<std::string> *notes)
{
    DumpFormat format = DumpFormatOf(path);
    return ParseDump(format, ReadFile(path, {kMaxCardFileBytes, "a dump"}), path, uid, notes);
}

void CheckDumpHolds(DumpFormat format, const CardImage &card, const std::string &name)
{
    std::vector<std::size_t> sectors = SectorsNotHeld(format, card);
    if (!sectors.empty()) {
        std::string list;
        for (std::size_t sector : sectors)
            list += (list.empty() ? "" : ", ") + std::to_string(sector);
        throw FileError(name + ": " + (sectors.size() == 1 ? "sector " : "sectors ") + list +
                        (sectors.size() == 1 ? " holds" : " hold") +
                        " bytes not known, which .bin, .mfd and .eml cannot mark; .mct, .json and .nfc can");
    }
    bool uidKnown = true;
    for (std::size_t byte = 0; byte < card.uid.size(); ++byte)
        uidKnown = uidKnown && card.Known(0, byte);
    if (!uidKnown && format == DumpFormat::Mct)
        throw FileError(name + ": block 0 is not known, and .mct holds the UID nowhere else; .json and .nfc can");
}

void SaveDump(const CardImage &card, const std::string &path, const std::string &creator)
{
    DumpFormat format = DumpFormatOf(path);
    CheckDumpHolds(format, card, path);
    WriteFileSafely(path, FormatDump(format, card, creator));
}

namespace {

// Per block, the unknown bytes of `card` that `format` would write as known 00.
std::vector<ByteMask> UnmarkedMasks(DumpFormat format, const CardImage &card)
{
    std::vector<ByteMask> lost(card.blocks.size(), 0);
    if (card.FullyKnown())
        return lost;
    CardImage again = ParseDump(format, FormatDump(format, card, "quelt"), "check", &card.uid);
    for (std::size_t block = 0; block < card.blocks.size(); ++block)
        for (std::size_t byte = 0; byte < kBlockSize; ++byte)
            if (!card.Known(block, byte) && again.Known(block, byte))
                lost[block] = static_cast<ByteMask>(lost[block] | 1u << byte);
    return lost;
}

}  // namespace

std::size_t UnmarkedUnknownBytes(DumpFormat format, const CardImage &card)
{
    std::size_t lost = 0;
    for (ByteMask mask : UnmarkedMasks(format, card))
        for (std::size_t byte = 0; byte < kBlockSize; ++byte)
            lost += mask >> byte & 1u;
    return lost;
}

std::vector<std::size_t> SectorsNotHeld(DumpFormat format, const CardImage &card)
{
    std::vector<ByteMask> lost = UnmarkedMasks(format, card);
    std::vector<std::size_t> sectors;
    for (std::size_t block = 0; block < lost.size(); ++block)
        if (lost[block] != 0 && (sectors.empty() || sectors.back() != SectorOf(block)))
            sectors.push_back(SectorOf(block));
    return sectors;
}

}  // namespace quelt::mifare
