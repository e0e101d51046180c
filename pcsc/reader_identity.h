// What the driver tells applications of the reader itself (SCardGetAttrib): its maker, type and version, taken
// from the version text the reader answers, and its serial number.
#pragma once

#include <cstdint>
#include <string>

namespace quelt::pcsc {

struct ReaderIdentity {
    std::string type;           // the version text without its version number ("quelt-sim")
    std::uint32_t version = 0;  // 0xMMmmbbbb: major, minor, build
    std::string serial;         // the serial number's bytes in hex
};

// "quelt-sim 1.0" -> "quelt-sim", 0x01000000; "RW-12 v2.3.17" -> "RW-12", 0x02030011. The version is the last
// word of digits and dots (a leading v taken off); a text without one is the type alone, at version 0.
ReaderIdentity IdentityOf(const std::string &versionText, const std::uint8_t *serial, std::size_t serialSize);

}  // namespace quelt::pcsc
