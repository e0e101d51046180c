#include "cli/status.h"

#include <fmt/format.h>

#include "cli/output.h"
#include "protocol/reader_status.h"
#include "quelt.h"

namespace quelt::cli {

namespace {

constexpr int Code(ReaderStatus status)
{
    return static_cast<int>(status);
}

}  // namespace

StatusInfo DescribeStatus(int status)
{
    if (const StatusText *reader = DescribeReaderStatus(status))
        return {reader->name, reader->meaning};
    switch (status) {
    case STATUS_UID_NOT_COMPLETE:
        return {"STATUS_UID_NOT_COMPLETE", "the card's UID needs a further cascade level"};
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

namespace {

std::optional<ExitCode> gLateFailure;

}  // namespace

void ReportLateFailure(ExitCode code, const std::string &message)
{
    PrintMessage(fmt::format("quelt: error: {}\n", message));
    if (!gLateFailure)
        gLateFailure = code;
}

std::optional<ExitCode> LateFailure()
{
    return gLateFailure;
}

void ThrowStatus(const std::string &what, int status)
{
    StatusInfo info = DescribeStatus(status);
    throw Failure(ExitCodeOfStatus(status),
                  fmt::format("{}: {} (0x{:02X}): {}", what, info.name, status, info.meaning), status);
}

}  // namespace quelt::cli
