// The built-in emulator on Windows: there is none, since it serves a pseudo-terminal. A command that would use
// it says instead how to name the reader's port.
#include <fmt/format.h>

#include "cli/platform/builtin_sim.h"
#include "cli/status.h"

namespace quelt::cli {

namespace {

constexpr char kNoPseudoTerminal[] =
    "the built-in emulator needs a pseudo-terminal, which Windows does not have; give the reader's port, e.g. "
    "--port COM3 (quelt probe lists the COM ports), or --port USB";

}  // namespace

const char kPortHelp[] =
    "the reader's COM port (COM3), USB, or a device server (tcp://HOST:PORT, rfc2217://HOST:PORT); "
    "needed for every command that uses a reader";
const bool kHasBuiltInSim = false;

void AddBuiltInSimOptions(CLI::App &, GlobalOptions &) {}

void AddSimCommand(CLI::App &app, CommandTable &table)
{
    CLI::App *command = app.add_subcommand("sim", "The emulator: not on Windows (it serves a pseudo-terminal)");
    command->fallthrough(false);
    command->allow_extras();
    table[command] = [] { throw Failure(ExitCode::Usage, fmt::format("sim: {}", kNoPseudoTerminal)); };
}

std::unique_ptr<BuiltInSim> StartBuiltInSim(const GlobalOptions &options)
{
    throw Failure(ExitCode::Usage, fmt::format("{}: {}", options.port.empty() ? "no --port given" : "--port sim",
                                               kNoPseudoTerminal));
}

}  // namespace quelt::cli
