#include "pcsc/atr.h"

namespace quelt::pcsc {

using namespace quelt::mifare;

namespace {

// The card names PC/SC registers for storage cards.
std::uint16_t CardName(std::optional<CardKind> kind)
{
    if (!kind)
        return 0x0000;
    switch (*kind) {
    case CardKind::Classic1K:
        return 0x0001;
    case CardKind::Classic4K:
        return 0x0002;
    case CardKind::Mini:
        return 0x0026;
    }
    return 0x0000;
}

}  // namespace

Atr StorageCardAtr(std::optional<CardKind> kind)
{
    std::uint16_t name = CardName(kind);
    Atr atr = {0x3B, 0x8F, 0x80, 0x01,
               // Historical bytes: category 80, then a TLV of 12 bytes: the registered application provider,
               // the standard (03: ISO/IEC 14443 A part 3), the card name, four bytes reserved.
               0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06, 0x03, static_cast<std::uint8_t>(name >> 8),
               static_cast<std::uint8_t>(name), 0x00, 0x00, 0x00, 0x00, 0x00};
    std::uint8_t check = 0;
    for (std::size_t i = 1; i + 1 < kAtrSize; ++i)
        check ^= atr[i];
    atr[kAtrSize - 1] = check;
    return atr;
}

}  // namespace quelt::pcsc
