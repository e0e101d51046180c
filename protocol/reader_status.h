// The reader's own status bytes (payload byte 0 of every reply) and what each means, as the tools show them.
// None of them is 0x04 or 0x20 to 0x23, which the library uses for its own results, so a caller can always tell
// which side spoke.
#pragma once

#include <cstdint>

namespace quelt {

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

struct ReaderStatusEntry {
    ReaderStatus status;
    StatusText text;
};

// The one table of the reader's statuses; the Python package's copy is checked against it.
inline constexpr ReaderStatusEntry kReaderStatuses[] = {
    {ReaderStatus::Ok, {"STATUS_OK", "success"}},
    {ReaderStatus::NoCard,
     {"NO_CARD", "no card answered: none in the field, the field is off, or the card is not in that state"}},
    {ReaderStatus::AuthFailed,
     {"AUTH_FAILED", "authentication refused: wrong key, no key loaded, or a UID that is not the card's"}},
    {ReaderStatus::NotPermitted,
     {"NOT_PERMITTED", "the access bits, the authenticated sector or block 0 forbid the operation"}},
    {ReaderStatus::BadValueBlock,
     {"BAD_VALUE_BLOCK", "the block is not in value-block format, or the result would pass int32"}},
    {ReaderStatus::BadArgument,
     {"BAD_ARGUMENT", "the reader refused the payload: wrong length or a code the command does not take"}},
    {ReaderStatus::UnknownCommand, {"UNKNOWN_COMMAND", "the reader does not have this command"}},
};

// The name and meaning of a reader status; null for a byte that is none of them.
constexpr const StatusText *DescribeReaderStatus(int status)
{
    for (const ReaderStatusEntry &entry : kReaderStatuses)
        if (static_cast<int>(entry.status) == status)
            return &entry.text;
    return nullptr;
}

// The library's own results, which share the status byte with the reader's (quelt.h gives their values).
inline constexpr struct {
    int status;
    StatusText text;
} kLibraryStatuses[] = {
    {0x04, {"STATUS_UID_NOT_COMPLETE", "the card's UID needs a further cascade level"}},
    {0x20, {"ERR_FRAME", "the reply was malformed: bad check byte, bad start, too short"}},
    {0x21, {"ERR_COMM", "no reply from the reader: write or read failed, time-out, hang-up"}},
    {0x22, {"ERR_PORT", "the port could not be opened, configured or closed"}},
    {0x23, {"ERR_PARAM", "an argument no frame can carry"}},
};

// The name and meaning of any status a library call returns, the reader's or the library's; null for a byte
// that is neither.
constexpr const StatusText *DescribeStatus(int status)
{
    if (const StatusText *reader = DescribeReaderStatus(status))
        return reader;
    for (const auto &entry : kLibraryStatuses)
        if (entry.status == status)
            return &entry.text;
    return nullptr;
}

}  // namespace quelt
