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

// The protocol's table spells the library's codes as numbers: they must be quelt.h's.
static_assert(kLibraryStatuses[0].status == STATUS_UID_NOT_COMPLETE && kLibraryStatuses[1].status == ERR_FRAME &&
              kLibraryStatuses[2].status == ERR_COMM && kLibraryStatuses[3].status == ERR_PORT &&
              kLibraryStatuses[4].status == ERR_PARAM);

}  // namespace

StatusInfo DescribeStatus(int status)
{
    if (const StatusText *known = quelt::DescribeStatus(status))
        return {known->name, known->meaning};
    return {fmt::format("READER_0x{:02X}", status), "a status byte of the reader's own"};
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
quelt_link *gExplainingLink = nullptr;
std::string gSilentReaderHint;

// What quelt_last_error says for `link` (null: this thread's last open); "" when it says nothing.
std::string LastError(quelt_link *link)
{
    char text[512] = "";
    if (quelt_last_error(link, text, sizeof text) != STATUS_OK)
        return "";
    return text;
}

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

void ExplainFailuresBy(quelt_link *link)
{
    gExplainingLink = link;
}

void KeepSilentReaderHint(const std::string &hint)
{
    gSilentReaderHint = hint;
}

const std::string &SilentReaderHint()
{
    return gSilentReaderHint;
}

std::string LastOpenFailure()
{
    return LastError(nullptr);
}

void ThrowStatus(const std::string &what, int status)
{
    StatusInfo info = DescribeStatus(status);
    if ((status == ERR_COMM || status == ERR_FRAME) && gExplainingLink != nullptr) {
        std::string cause = LastError(gExplainingLink);
        if (!cause.empty())
            info.meaning = cause;
    }
    throw Failure(ExitCodeOfStatus(status),
                  fmt::format("{}: {} (0x{:02X}): {}", what, info.name, status, info.meaning), status);
}

}  // namespace quelt::cli
