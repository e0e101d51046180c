#include "pcsc/atr.h"

namespace quelt::pcsc {

using namespace quelt::mifare;

namespace {

// The card names PC/SC registers for storage cards; a SAK the list does not name gives 00 00.
std::uint16_t CardName(std::uint8_t sak)
{
    struct Name {
        std::uint8_t sak;
        std::uint16_t name;
    };
    static constexpr Name kNames[] = {
        {0x08, 0x0001}, {0x88, 0x0001}, {0x28, 0x0001}, {0x01, 0x0001},  // 1K
        {0x18, 0x0002}, {0x38, 0x0002},                                  // 4K
        {0x09, 0x0026},                                                  // Mini
        {0x19, 0x0036},                                                  // 2K: the 2K card in security level 1
        {0x10, 0x0038}, {0x11, 0x0039},                                  // 2K and 4K in security level 2
    };
    for (const Name &name : kNames)
        if (name.sak == sak)
            return name.name;
    return 0x0000;
}

}  // namespace

Atr StorageCardAtr(std::uint8_t sak)
{
    std::uint16_t name = CardName(sak);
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
