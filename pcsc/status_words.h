// The status words the driver answers APDUs with: SW1 SW2 at the end of every response.
#pragma once

#include <cstdint>

namespace quelt::pcsc {

struct StatusWord {
    std::uint8_t sw1;
    std::uint8_t sw2;
};

constexpr StatusWord kSwSuccess = {0x90, 0x00};
constexpr StatusWord kSwFailed = {0x63, 0x00};            // authentication failed; a key store write failed
constexpr StatusWord kSwWriteFailed = {0x65, 0x81};       // the card refused the write
constexpr StatusWord kSwWrongLength = {0x67, 0x00};       // Lc, Le or the APDU's own length
constexpr StatusWord kSwNotValueBlock = {0x69, 0x81};     // the block is not in value-block format
constexpr StatusWord kSwNotAuthenticated = {0x69, 0x82};  // no open sector holds the block
constexpr StatusWord kSwKeyNotLoaded = {0x69, 0x83};      // the key number names no loaded key
constexpr StatusWord kSwRefused = {0x69, 0x86};           // the card's access bits refused it
constexpr StatusWord kSwBadKeyNumber = {0x69, 0x88};      // no such key number for that memory
constexpr StatusWord kSwBadKeyLength = {0x69, 0x89};      // a key is 6 bytes
constexpr StatusWord kSwNotSupported = {0x6A, 0x81};      // a function or parameter the reader does not have
constexpr StatusWord kSwNoSuchBlock = {0x6A, 0x82};       // past the end of the card
constexpr StatusWord kSwUnknownInstruction = {0x6D, 0x00};
constexpr StatusWord kSwUnknownClass = {0x6E, 0x00};
constexpr StatusWord kSwNoDiagnosis = {0x6F, 0x00};  // the reader answered in a way the driver does not know

// Le too short: SW2 tells the length that is there.
constexpr StatusWord WrongLe(std::uint8_t available)
{
    return {0x6C, available};
}

}  // namespace quelt::pcsc
