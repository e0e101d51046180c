// Statuses by name and meaning, and the failures the tool reports: one line on stderr and an exit code for each
// kind, so that a script can tell a missing card from a silent reader.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "mifare/file_io.h"
#include "quelt.h"

namespace quelt::cli {

enum class ExitCode : int {
    Ok = 0,
    Failure = 1,   // anything not listed below
    Differ = 1,    // diff: the dumps differ
    Usage = 2,     // bad arguments, bad hex, a file that cannot be parsed
    Port = 3,      // the port could not be opened or set up (ERR_PORT)
    NoReply = 4,   // the reader did not answer (ERR_COMM)
    BadReply = 5,  // the reader's reply was malformed (ERR_FRAME)
    NoCard = 6,    // no card in the field
    Key = 7,       // no key given opens the sector
    Refused = 8,   // the reader or the card refused the operation
    File = 9,      // a dump file could not be read or written
    Partial = 10,  // dump: the file is written, but some sectors or blocks could not be read
    Stop = 130,    // the user stopped a search (Ctrl-C); what it had found was shown
};

// What an exit code means, as the help and the manual page list them; "" for a number that is none. A switch
// without a default, so that the compiler (-Wswitch) names an ExitCode added without its meaning.
constexpr const char *ExitCodeMeaning(ExitCode code)
{
    switch (code) {
    case ExitCode::Ok:
        return "success";
    case ExitCode::Failure:  // and Differ
        return "anything else (e.g. standard output that cannot be written, a card without NDEF, NDEF data that "
               "does not decode); diff: the dumps differ";
    case ExitCode::Usage:
        return "usage: bad arguments, bad hex, blocks past the card's end, an NDEF message longer than the card "
               "holds, a trailer, dump or lock refused before anything is sent";
    case ExitCode::Port:
        return "the port could not be opened or set up (ERR_PORT)";
    case ExitCode::NoReply:
        return "the reader did not answer (ERR_COMM)";
    case ExitCode::BadReply:
        return "the reader's reply was malformed (ERR_FRAME)";
    case ExitCode::NoCard:
        return "no card in the field";
    case ExitCode::Key:
        return "no key given opens the sector";
    case ExitCode::Refused:
        return "the reader or the card refused the operation (also: NDEF sectors that are read-only)";
    case ExitCode::File:
        return "a dump, key map or key file could not be read or written";
    case ExitCode::Partial:
        return "dump: the file is written, but sectors or blocks it names could not be read";
    case ExitCode::Stop:
        return "the user stopped a search (Ctrl-C); what it had found was shown";
    }
    return "";
}

struct StatusInfo {
    std::string name;     // e.g. "ERR_COMM"
    std::string meaning;  // e.g. "no reply from the reader: ..."
};

// Every status, the library's and the reader's; one the tool does not know is named READER_0xNN.
StatusInfo DescribeStatus(int status);

// The exit code a status of a failed call stands for.
ExitCode ExitCodeOfStatus(int status);

class Failure : public std::runtime_error {
public:
    Failure(ExitCode code, const std::string &message, std::optional<int> status = std::nullopt)
        : std::runtime_error(message), code_(code), status_(status)
    {
    }

    ExitCode code() const { return code_; }
    const std::optional<int> &status() const { return status_; }

private:
    ExitCode code_;
    std::optional<int> status_;
};

// Runs `operation`, a step on a card file; its FileError becomes a Failure with `code`, its message after
// `prefix` (say "--keys: ").
template <typename Operation> auto WithFile(ExitCode code, Operation &&operation, const std::string &prefix = "")
{
    try {
        return operation();
    } catch (const mifare::FileError &error) {
        throw Failure(code, prefix + error.what());
    }
}

// Ends the tool with `code` and nothing more to say: the command's output has said it.
struct QuietExit {
    ExitCode code;
};

// A failure met where nothing can be thrown (a destructor): reported on stderr at once; the tool then ends
// with its code.
void ReportLateFailure(ExitCode code, const std::string &message);
std::optional<ExitCode> LateFailure();

// The link whose last failure, as the library words it, explains an ERR_COMM or ERR_FRAME that ThrowStatus reports
// (null: none); the tool has one link at a time.
void ExplainFailuresBy(quelt_link *link);
// Why the last open of this thread failed, as the library words it; "" when it has nothing to say.
std::string LastOpenFailure();

// Throws the Failure for a call `what` that returned the non-zero `status`:
// "read block 4: AUTH_FAILED (0x02): authentication refused: ...". An ERR_COMM or ERR_FRAME says what happened
// instead of what the status means, where the link knows: "read block 4: ERR_COMM (0x21): closed by the server".
// What to tell a user whose serial reader never answered (kept as its link closes), for the message of the
// ERR_COMM that ends the command; "" when every reader answered.
void KeepSilentReaderHint(const std::string &hint);
const std::string &SilentReaderHint();

[[noreturn]] void ThrowStatus(const std::string &what, int status);

// Runs a library call's status check: returns on STATUS_OK, throws otherwise.
inline void Check(const std::string &what, int status)
{
    if (status != 0)
        ThrowStatus(what, status);
}

}  // namespace quelt::cli
