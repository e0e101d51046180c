// The storage-card APDUs (class FF, carried out by the reader), parsed and checked: every length and field is
// checked here, so a command that comes out of ParseApdu is well formed; whether its blocks lie on the card is
// for the card to say.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mifare/card_layout.h"
#include "pcsc/status_words.h"

namespace quelt::pcsc {

using mifare::KeyType;

enum class Instruction {
    GetUid,        // FF CA 00 00 Le
    GetSak,        // FF CA 02 00 Le
    GetAtqa,       // FF CA 03 00 Le
    LoadKey,       // FF 82 P1 P2 06 key
    Authenticate,  // FF 86 00 00 05 01 00 BB KT KN, or FF 88 00 BB KT KN
    ReadBinary,    // FF B0 00 BB Le
    UpdateBinary,  // FF D6 00 BB Lc data
    StoreValue,    // FF D7 00 BB 05 00 V3 V2 V1 V0
    Increment,     // FF D7 00 BB 05 01 V3 V2 V1 V0
    Decrement,     // FF D7 00 BB 05 02 V3 V2 V1 V0
    Restore,       // FF D7 00 BB 02 03 TT
    ReadValue,     // FF B1 00 BB 04
};

struct Command {
    Instruction instruction = Instruction::GetUid;
    unsigned block = 0;   // the first block; up to 0xFFFF as the APDU gives it
    unsigned count = 0;   // blocks read or written
    unsigned target = 0;  // Restore: the block the value goes to
    unsigned le = 0;      // GetUid, GetSak, GetAtqa: the bytes asked for, 256 for Le 00
    bool nonVolatile = false;
    unsigned keyNumber = 0;
    KeyType keyType = KeyType::A;
    const std::uint8_t *data = nullptr;  // the key (6 bytes) or the blocks (16 x count), inside the APDU
    std::int32_t value = 0;
};

// True with `command` filled, or false with the status word that answers the APDU at once.
bool ParseApdu(const std::uint8_t *apdu, std::size_t length, Command &command, StatusWord &answer);

}  // namespace quelt::pcsc
