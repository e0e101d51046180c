#include "mifare/mad.h"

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
