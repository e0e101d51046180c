// The line rates the reader knows, in the order of its baud selector (the set-baud command's byte): 9600, the
// rate a reader leaves the factory with, is selector 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelt {

inline constexpr std::uint32_t kReaderRates[] = {9600, 19200, 38400, 57600, 115200};
constexpr std::size_t kReaderRateCount = sizeof kReaderRates / sizeof kReaderRates[0];

}  // namespace quelt
