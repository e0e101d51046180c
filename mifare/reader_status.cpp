#include "reader_status.h"

#include "include/quelt.h"

namespace quelt::mifare {
namespace {

struct Entry {
    ReaderStatus status;
    StatusText text;
};

constexpr Entry kStatuses[] = {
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

struct LibraryEntry {
    int status;
    StatusText text;
};

constexpr LibraryEntry kLibraryStatuses[] = {
    {STATUS_UID_NOT_COMPLETE, {"STATUS_UID_NOT_COMPLETE", "the card's UID needs a further cascade level"}},
    {ERR_FRAME, {"ERR_FRAME", "the reply was malformed: bad check byte, bad start, too short"}},
    {ERR_COMM, {"ERR_COMM", "no reply from the reader: write or read failed, time-out, hang-up"}},
    {ERR_PORT, {"ERR_PORT", "the port could not be opened, configured or closed"}},
    {ERR_PARAM, {"ERR_PARAM", "an argument no frame can carry"}},
};

}  // namespace

const StatusText *DescribeStatus(int status)
{
    if (const StatusText *reader = DescribeReaderStatus(status))
        return reader;
    for (const LibraryEntry &entry : kLibraryStatuses)
        if (entry.status == status)
            return &entry.text;
    return nullptr;
}

const StatusText *DescribeReaderStatus(int status)
{
    for (const Entry &entry : kStatuses)
        if (static_cast<int>(entry.status) == status)
            return &entry.text;
    return nullptr;
}

}  // namespace quelt::mifare
