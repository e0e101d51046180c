// The command `quelt watch --exec` runs for each event. The event's data reach it only through its environment,
// never as words of a command line, so nothing a card or a reader sends can become part of a command. One
// implementation per platform: /bin/sh on POSIX, cmd.exe on Windows.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quelt::cli {

class EventCommand {
public:
    explicit EventCommand(std::string command);
    ~EventCommand();  // leaves commands still running to finish on their own
    EventCommand(const EventCommand &) = delete;
    EventCommand &operator=(const EventCommand &) = delete;

    // Starts the command (through the platform's shell, as the user wrote it) with `variables` added to the
    // environment, without waiting for it: its standard input is the null device, its output goes to standard
    // error, so that standard output carries only events. Reports a failure to start on standard error.
    void Start(const std::map<std::string, std::string> &variables);
    // Collects the commands that have ended and reports those that failed.
    void Reap();

private:
    struct Process;  // a command started, as the platform knows it

    std::string command_;
    std::vector<Process> running_;
};

}  // namespace quelt::cli
