// The built-in emulator: quelt-sim's reader and card on a pseudo-terminal for the length of one command
// (--port sim, or no --port), and `quelt sim`, the same in the foreground. Windows has no pseudo-terminal: there
// both are refused with a word on how to name the reader's port instead. One implementation per platform.
#pragma once

#include <memory>
#include <string>

#include "cli/commands/commands.h"
#include "cli/options.h"

namespace quelt::cli {

// What --port takes on this platform, for the help.
extern const char kPortHelp[];
// Whether this platform has the built-in emulator (--port sim).
extern const bool kHasBuiltInSim;

// The options of the built-in emulator (--sim-args), where there is one.
void AddBuiltInSimOptions(CLI::App &app, GlobalOptions &options);

// `quelt sim`.
void AddSimCommand(CLI::App &app, CommandTable &table);

// A running emulator; it stops, and saves its card where --save asked, when this goes.
class BuiltInSim {
public:
    virtual ~BuiltInSim() = default;
    // The serial device the library opens to reach it.
    virtual const std::string &devicePath() const = 0;
};

// Starts the emulator for `options.port` (sim, or none given). Throws a Failure: usage for options it does not
// take (and, on Windows, always), file for a card that cannot be loaded or a --save that could not be written.
std::unique_ptr<BuiltInSim> StartBuiltInSim(const GlobalOptions &options);

}  // namespace quelt::cli
