#include "mifare/card_image.h"

#include <algorithm>

namespace quelt::mifare {
namespace {

constexpr std::uint8_t kManufacturerData[8] = {'Q', 'U', 'E', 'L', 'T', 'S', 'I', 'M'};

}  // namespace

const Block kTransportTrailer = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,
                                 0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

bool CardImage::Known(std::size_t block, std::size_t byte) const
{
    return block >= unknown.size() || (unknown[block] >> byte & 1u) == 0;
}

bool CardImage::BlockKnown(std::size_t block) const
{
    return block >= unknown.size() || unknown[block] == 0;
}

bool CardImage::FullyKnown() const
{
    return std::all_of(unknown.begin(), unknown.end(), [](ByteMask mask) { return mask == 0; });
}

bool CardImage::KeyKnown(std::size_t sector, KeyType key) const
{
    std::size_t trailer = TrailerOf(sector);
    std::size_t from = key == KeyType::A ? kTrailerKeyA : kTrailerKeyB;
    for (std::size_t i = from; i < from + kKeySize; ++i)
        if (!Known(trailer, i))
            return false;
    return true;
}

void CardImage::MarkUnknown(std::size_t block, std::size_t from, std::size_t count)
{
    if (unknown.size() <= block)
        unknown.resize(block + 1, 0);
    for (std::size_t i = from; i < from + count; ++i) {
        unknown[block] = static_cast<ByteMask>(unknown[block] | 1u << i);
        blocks[block][i] = 0;
    }
}

CardImage MakeBlankCard(CardKind kind, const std::vector<std::uint8_t> &uid)
{
    CardImage image;
    image.kind = kind;
    image.uid = uid;
    image.atqa = DefaultAtqa(kind, uid.size());
    image.sak = DefaultSak(kind);
    image.blocks.assign(BlockCount(kind), Block{});
    for (std::size_t block = 0; block < image.blocks.size(); ++block)
        if (IsTrailer(block))
            image.blocks[block] = kTransportTrailer;

    Block &zero = image.blocks[0];
    std::size_t at = 0;
    for (std::uint8_t byte : uid)
        zero[at++] = byte;
    if (uid.size() == 4)
        zero[at++] = static_cast<std::uint8_t>(uid[0] ^ uid[1] ^ uid[2] ^ uid[3]);
    zero[at++] = image.sak;
    zero[at++] = image.atqa[0];
    zero[at++] = image.atqa[1];
    for (std::size_t i = 0; at < kBlockSize; ++i)
        zero[at++] = kManufacturerData[i];
    return image;
}

}  // namespace quelt::mifare
