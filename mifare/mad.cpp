#include "mifare/mad.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace quelt::mifare {
namespace {

constexpr std::uint8_t kMadAvailable = 0x80;  // DA: the card holds a directory
constexpr std::uint8_t kMadVersion = 0x03;    // ADV: its version

// One copy: `blocks` data blocks from `first`, byte 0 the CRC, byte 1 the info byte, then an AID a sector from
// `firstSector` on, for as many sectors as the card has.
MadCopy ReadCopy(const CardImage &card, std::size_t sector, std::size_t firstSector)
{
    MadCopy copy{sector, true, 0, 0, 0, {}};
    std::vector<std::uint8_t> bytes;
    for (std::size_t block = FirstBlockOf(sector) + (sector == 0 ? 1 : 0); block < TrailerOf(sector); ++block) {
        copy.known = copy.known && card.BlockKnown(block);
        bytes.insert(bytes.end(), card.blocks[block].begin(), card.blocks[block].end());
    }
    if (!copy.known)
        return copy;
    copy.crc = bytes[0];
    copy.computedCrc = MadCrc(bytes.data() + 1, bytes.size() - 1);
    copy.info = bytes[1] & 0x3F;
    for (std::size_t at = 2, s = firstSector; at + 1 < bytes.size() && s < SectorCount(card.kind); at += 2, ++s)
        copy.entries.push_back({s, static_cast<std::uint16_t>(bytes[at + 1] << 8 | bytes[at])});
    return copy;
}

}  // namespace

std::uint8_t MadCrc(const std::uint8_t *bytes, std::size_t count)
{
    std::uint8_t crc = 0xC7;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint8_t>(crc & 0x80 ? crc << 1 ^ 0x1D : crc << 1);
    }
    return crc;
}

std::optional<Mad> ReadMad(const CardImage &card)
{
    std::size_t trailer = TrailerOf(0);
    if (!card.Known(trailer, kTrailerGeneralPurpose))
        return std::nullopt;
    std::uint8_t general = card.blocks[trailer][kTrailerGeneralPurpose];
    if ((general & kMadAvailable) == 0)
        return std::nullopt;
    Mad mad{static_cast<unsigned>(general & kMadVersion), {ReadCopy(card, 0, 1)}};
    if (mad.version == 2 && SectorCount(card.kind) > 16)
        mad.copies.push_back(ReadCopy(card, 16, 17));
    return mad;
}

std::vector<std::size_t> MadLayout::DirectorySectors() const
{
    if (version == 2)
        return {0, 16};
    return {0};
}

std::vector<std::size_t> MadLayout::SectorsOf(std::uint16_t aid) const
{
    std::vector<std::size_t> out;
    std::vector<std::size_t> directory = DirectorySectors();
    for (std::size_t s = 1; s < aids.size(); ++s)
        if (aids[s] == aid && std::find(directory.begin(), directory.end(), s) == directory.end())
            out.push_back(s);
    return out;
}

std::vector<std::size_t> MadLayout::Allocate(std::uint16_t aid, const std::vector<std::size_t> &wanted,
                                             bool takeUsed)
{
    std::vector<std::size_t> given;
    std::vector<std::size_t> directory = DirectorySectors();
    for (std::size_t s : wanted) {
        if (s == 0 || s >= aids.size() || std::find(directory.begin(), directory.end(), s) != directory.end())
            continue;
        std::uint16_t held = aids[s];
        if (held == aid || held == kMadFree || (takeUsed && held != kMadNotApplicable)) {
            aids[s] = aid;
            given.push_back(s);
        }
    }
    return given;
}

void MadLayout::Free(std::uint16_t aid)
{
    for (std::uint16_t &entry : aids)
        if (entry == aid)
            entry = kMadFree;
}

MadLayout EmptyMad(CardKind kind)
{
    MadLayout layout;
    std::size_t sectors = SectorCount(kind);
    layout.version = sectors > 16 ? 2 : 1;
    layout.aids.assign(sectors, kMadFree);
    return layout;
}

MadLayout LayoutOf(const Mad &mad, CardKind kind)
{
    MadLayout layout = EmptyMad(kind);
    layout.version = mad.version == 2 && SectorCount(kind) > 16 ? 2 : 1;
    for (const MadCopy &copy : mad.copies) {
        if (!copy.known)
            throw std::runtime_error(fmt::format("the directory in sector {} is not known whole", copy.sector));
        if (!copy.crcOk())
            throw std::runtime_error(fmt::format("the directory in sector {} fails its CRC (stored {:02X}, "
                                                 "computed {:02X})",
                                                 copy.sector, copy.crc, copy.computedCrc));
        if (copy.sector == 0)
            layout.publisher = copy.info;
        for (const MadEntry &entry : copy.entries)
            if (entry.sector < layout.aids.size())
                layout.aids[entry.sector] = entry.aid;
    }
    return layout;
}

std::vector<std::uint8_t> EncodeMadSector(const MadLayout &layout, std::size_t sector)
{
    std::size_t firstSector = sector == 0 ? 1 : 17;
    std::size_t entries = sector == 0 ? 15 : 23;
    std::vector<std::uint8_t> bytes(2 + 2 * entries, 0);
    bytes[1] = sector == 0 ? layout.publisher & 0x3F : 0;
    for (std::size_t i = 0; i < entries; ++i) {
        std::size_t s = firstSector + i;
        std::uint16_t aid = s < layout.aids.size() ? layout.aids[s] : kMadNotApplicable;
        bytes[2 + 2 * i] = static_cast<std::uint8_t>(aid & 0xFF);
        bytes[3 + 2 * i] = static_cast<std::uint8_t>(aid >> 8);
    }
    bytes[0] = MadCrc(bytes.data() + 1, bytes.size() - 1);
    return bytes;
}

std::uint8_t MadGeneralPurposeByte(unsigned version)
{
    return static_cast<std::uint8_t>(kMadAvailable | 0x40 | (version == 2 ? 2 : 1));
}

const char *MadApplicationName(std::uint16_t aid)
{
    switch (aid) {
    case 0x0000:
        return "free";
    case 0x0001:
        return "defect";
    case 0x0002:
        return "reserved";
    case 0x0003:
        return "additional directory information";
    case 0x0004:
        return "card holder information";
    case 0x0005:
        return "not applicable";
    case 0xE103:
        return "NDEF";
    default:
        return nullptr;
    }
}

}  // namespace quelt::mifare
