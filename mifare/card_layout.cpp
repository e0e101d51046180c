#include "mifare/card_layout.h"

namespace quelt::mifare {
namespace {

struct KindFacts {
    CardKind kind;
    std::size_t blocks;
    std::size_t sectors;
    std::uint8_t sak;
    std::uint8_t atqa;  // the first ATQA byte for a 4-byte UID; a 7-byte UID adds 0x40
    const char *name;
};

constexpr KindFacts kKinds[] = {
    {CardKind::Mini, 20, 5, 0x09, 0x04, "MIFARE Classic Mini"},
    {CardKind::Classic1K, 64, 16, 0x08, 0x04, "MIFARE Classic 1K"},
    {CardKind::Classic4K, 256, 40, 0x18, 0x02, "MIFARE Classic 4K"},
};

const KindFacts &FactsOf(CardKind kind)
{
    for (const KindFacts &facts : kKinds)
        if (facts.kind == kind)
            return facts;
    return kKinds[1];
}

template <typename Field> std::optional<CardKind> KindWith(Field KindFacts::*field, Field value)
{
    for (const KindFacts &facts : kKinds)
        if (facts.*field == value)
            return facts.kind;
    return std::nullopt;
}

}  // namespace

std::size_t BlockCount(CardKind kind)
{
    return FactsOf(kind).blocks;
}

std::size_t SectorCount(CardKind kind)
{
    return FactsOf(kind).sectors;
}

const char *KindName(CardKind kind)
{
    return FactsOf(kind).name;
}

std::optional<CardKind> KindOfBlockCount(std::size_t blocks)
{
    return KindWith(&KindFacts::blocks, blocks);
}

std::optional<CardKind> KindOfSectorCount(std::size_t sectors)
{
    return KindWith(&KindFacts::sectors, sectors);
}

std::optional<CardKind> KindOfSak(std::uint8_t sak)
{
    return KindWith(&KindFacts::sak, sak);
}

std::array<std::uint8_t, 2> DefaultAtqa(CardKind kind, std::size_t uidSize)
{
    std::uint8_t low = FactsOf(kind).atqa;
    return {static_cast<std::uint8_t>(uidSize == 7 ? low | 0x40 : low), 0x00};
}

std::uint8_t DefaultSak(CardKind kind)
{
    return FactsOf(kind).sak;
}

}  // namespace quelt::mifare
