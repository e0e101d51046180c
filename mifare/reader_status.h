// The reader's own status bytes (payload byte 0 of every reply) and what each means, as the tools show them.
// None of them is 0x04 or 0x20 to 0x23, which the library uses for its own results, so a caller can always tell
// which side spoke.
#pragma once

#include <cstdint>

namespace quelt::mifare {

enum class ReaderStatus : std::uint8_t {
    Ok = 0x00,
    NoCard = 0x01,          // no card answered: none in the field, field off, or the card is not in that state
    AuthFailed = 0x02,      // wrong key, no key loaded, or a UID that is not the card's
    NotPermitted = 0x03,    // the access bits, the authenticated sector or block 0 forbid the operation
    BadValueBlock = 0x05,   // a value operation on a block not in value-block format, or a result past int32
    BadArgument = 0x06,     // a payload of the wrong length or with a code the command does not take
    UnknownCommand = 0x07,  // a command code the reader does not have
};

struct StatusText {
    const char *name;     // "NO_CARD"
    const char *meaning;  // "no card answered: ..."
};

// The name and meaning of a reader status; null for a byte that is none of them.
const StatusText *DescribeReaderStatus(int status);

// The name and meaning of any status a library call returns: the reader's, or one of the library's own codes
// (STATUS_UID_NOT_COMPLETE, ERR_FRAME, ERR_COMM, ERR_PORT, ERR_PARAM); null for a byte that is neither.
const StatusText *DescribeStatus(int status);

}  // namespace quelt::mifare
