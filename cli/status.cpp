#include "status.h"

#include <fmt/format.h>

#include "quelt.h"
#include "reader_status.h"

namespace quelt::cli {

namespace {

using quelt::sim::ReaderStatus;

constexpr int Code(ReaderStatus status)
{
    return static_cast<int>(status);
}

}  // namespace

StatusInfo DescribeStatus(int status)
{
    switch (status) {
    case STATUS_OK:
        return {"STATUS_OK", "success"};
    case Code(ReaderStatus::NoCard):
        return {"NO_CARD",
                "no card answered: none in the field, the field is off, or the card is not in that state"};
    case Code(ReaderStatus::AuthFailed):
        return {"AUTH_FAILED",
                "authentication refused: wrong key, no key loaded, or a UID that is not the card's"};
    case Code(ReaderStatus::NotPermitted):
        return {"NOT_PERMITTED", "the access bits, the authenticated sector or block 0 forbid the operation"};
    case STATUS_UID_NOT_COMPLETE:
        return {"STATUS_UID_NOT_COMPLETE", "the card's UID needs a further cascade level"};
    case Code(ReaderStatus::BadValueBlock):
        return {"BAD_VALUE_BLOCK", "the block is not in value-block format, or the result would pass int32"};
    case Code(ReaderStatus::BadArgument):
        return {"BAD_ARGUMENT",
                "the reader refused the payload: wrong length or a code the command does not take"};
    case Code(ReaderStatus::UnknownCommand):
        return {"UNKNOWN_COMMAND", "the reader does not have this command"};
    case ERR_FRAME:
        return {"ERR_FRAME", "the reply was malformed: bad check byte, bad start, too short"};
    case ERR_COMM:
        return {"ERR_COMM", "no reply from the reader: write or read failed, time-out, hang-up"};
    case ERR_PORT:
        return {"ERR_PORT", "the port could not be opened, configured or closed"};
    case ERR_PARAM:
        return {"ERR_PARAM", "an argument no frame can carry"};
    default:
        return {fmt::format("READER_0x{:02X}", status), "a status byte of the reader's own"};
    }
}

ExitCode ExitCodeOfStatus(int status)
{
    switch (status) {
    case ERR_PORT:
        return ExitCode::Port;
    case ERR_COMM:
        return ExitCode::NoReply;
    case ERR_FRAME:
        return ExitCode::BadReply;
    case ERR_PARAM:
        return ExitCode::Usage;
    case Code(ReaderStatus::NoCard):
        return ExitCode::NoCard;
    case Code(ReaderStatus::AuthFailed):
        return ExitCode::Key;
    default:
        return ExitCode::Refused;
    }
}

void ThrowStatus(const std::string &what, int status)
{
    StatusInfo info = DescribeStatus(status);
    throw Failure(ExitCodeOfStatus(status),
                  fmt::format("{}: {} (0x{:02X}): {}", what, info.name, status, info.meaning), status);
}

}  // namespace quelt::cli
