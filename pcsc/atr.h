// The answer to reset of a contactless storage card, as PC/SC gives it for a card without one of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "mifare/card_layout.h"

namespace quelt::pcsc {

using mifare::CardKind;

constexpr std::size_t kAtrSize = 20;
using Atr = std::array<std::uint8_t, kAtrSize>;

// 3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 NN NN 00 00 00 00 TCK: ISO/IEC 14443 A part 3 and the card name the
// SAK gives (00 00 for a card the registered names do not cover).
Atr StorageCardAtr(std::uint8_t sak);

}  // namespace quelt::pcsc
