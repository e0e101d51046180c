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
    {CardKind::Classic2K, 128, 32, 0x19, 0x04, "MIFARE Classic 2K"},
    {CardKind::Classic4K, 256, 40, 0x18, 0x02, "MIFARE Classic 4K"},
};

// A card in security level 2 authenticates with AES before Crypto1, which the reader cannot; an ISO/IEC 14443-4
// card has no Crypto1 sectors at all.
constexpr char kSecurityLevel2[] = "its sectors open only after an AES authentication, which the reader cannot do";
constexpr char kIso14443Part4[] = "it has no MIFARE Classic sectors";

constexpr CardType kCardTypes[] = {
    {0x08, "MIFARE Classic 1K", CardKind::Classic1K, ""},
    {0x88, "MIFARE Classic 1K (second-source chip)", CardKind::Classic1K, ""},
    {0x28, "MIFARE Classic 1K (emulated by a smart-card chip)", CardKind::Classic1K, ""},
    {0x01, "MIFARE Classic 1K (toy-figure tag)", CardKind::Classic1K, ""},
    {0x09, "MIFARE Classic Mini", CardKind::Mini, ""},
    {0x19, "MIFARE Classic 2K", CardKind::Classic2K, ""},
    {0x18, "MIFARE Classic 4K", CardKind::Classic4K, ""},
    {0x38, "MIFARE Classic 4K (emulated by a smart-card chip)", CardKind::Classic4K, ""},
    {0x10, "MIFARE Plus 2K in security level 2", std::nullopt, kSecurityLevel2},
    {0x11, "MIFARE Plus 4K in security level 2", std::nullopt, kSecurityLevel2},
    {0x20, "ISO/IEC 14443-4 card", std::nullopt, kIso14443Part4},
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

const CardType *CardTypeOfSak(std::uint8_t sak)
{
    for (const CardType &type : kCardTypes)
        if (type.sak == sak)
            return &type;
    return nullptr;
}

std::optional<CardKind> KindOfSak(std::uint8_t sak)
{
    const CardType *type = CardTypeOfSak(sak);
    return type ? type->kind : std::nullopt;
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
