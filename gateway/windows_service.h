// The gateway as a Windows service: installed and removed from its own command line, run by the Service Control
// Manager, its log in a file under %ProgramData%\quelt\logs and in the event log. Text is UTF-8 inside the
// program and UTF-16 at every Win32 call, so that folders with spaces and letters beyond ASCII work throughout.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quelt::gateway::windows {

constexpr const char *kServiceName = "quelt-gateway";

std::wstring Wide(const std::string &utf8);
std::string Utf8(const std::wstring &wide);

// The program's arguments as Windows handed them over (UTF-16), in UTF-8, the program's name first.
std::vector<std::string> Arguments();

// The system's words for a Win32 error code, with the code: "Access is denied. (error 5)".
std::string SystemMessage(unsigned long error);

// %ProgramData%\quelt, where the configuration, token and keys live; its logs folder; the configuration a service
// installed without --config reads.
std::string DataFolder();
std::string LogFolder();
std::string DefaultConfigPath();

// Registers the service to start automatically as LocalSystem and to restart after a failure, with the program's
// own path and `config` (made absolute; DefaultConfigPath() when empty) on its command line, and
// --log-format json with `jsonLog`; makes DataFolder()
// and LogFolder() with an access list that lets only SYSTEM and the Administrators in; registers the event log's
// source. An installed service is brought up to date. Prints what it did; 0, or 1 with the system's reason.
int InstallService(const std::string &config, bool jsonLog = false);

// Stops the service if it runs, waits for its stop, deletes it and its event log source; the data folder stays.
// 0 (also where it is not installed), or 1 with the system's reason.
int UninstallService();

// What the service's body is given: a word to the Service Control Manager once it listens, and the stop it asks
// for (a stop asked before the body is ready for it is handed over as soon as it is).
class ServiceControl {
public:
    virtual ~ServiceControl() = default;
    virtual void Running() = 0;
    // `stop` is called with what asked for it ("the service's stop", "the system's shutdown"); nullptr again
    // before what `stop` refers to goes away.
    virtual void OnStop(std::function<void(const char *)> stop) = 0;
};

// Runs `serve` as the service under the Service Control Manager, reporting its start, stop (with wait hints)
// and exit code; returns the exit code. Where the program was not started by the Service Control Manager,
// says so and returns 1 without running `serve`.
int RunService(const std::function<int(ServiceControl &)> &serve);

// The service's log, from here on: every line, after its time where it is text (a JSON line has its own), to
// LogFolder()\quelt-gateway.log, renamed .1 (up to .4, the oldest dropped) past 4 MiB; the errors and warnings
// and the start and stop lines also to the Windows event log, under the source "quelt-gateway". A log file that
// cannot be opened is said in the event log, and the service runs on.
void StartServiceLog(bool json);

constexpr std::uintmax_t kServiceLogBytes = 4 * 1024 * 1024;
constexpr unsigned kServiceLogsKept = 4;

}  // namespace quelt::gateway::windows
