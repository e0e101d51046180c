// The built-in emulator on POSIX: the emulator's pseudo-terminal server, on a thread of its own.
#include <cstdio>

#include <fmt/format.h>

#include "cli/platform/builtin_sim.h"
#include "cli/status.h"
#include "mifare/file_io.h"
#include "sim/server/foreground.h"
#include "sim/server/pty_server.h"
#include "sim/sim_options.h"

namespace quelt::cli {

const char kPortHelp[] =
    "serial device (/dev/ttyUSB0), USB, a device server (tcp://HOST:PORT, rfc2217://HOST:PORT), "
    "or sim for the built-in emulator (the default)";
const bool kHasBuiltInSim = true;

void AddBuiltInSimOptions(CLI::App &app, GlobalOptions &options)
{
    app.add_option("--sim-args", options.simArgs,
                   "options for the built-in emulator, as quelt-sim takes them (e.g. \"--card 4k\")")
        ->envname("QUELT_SIM_ARGS");
}

void AddSimCommand(CLI::App &app, CommandTable &table)
{
    CLI::App *command = app.add_subcommand("sim", "Run the emulator in the foreground, as quelt-sim does: the "
                                                  "device path on the first line, served until SIGINT or SIGTERM");
    command->fallthrough(false);
    auto simOptions = std::make_shared<sim::SimOptions>();
    sim::AddSimOptions(*command, *simOptions);
    table[command] = [simOptions] { sim::ServeInForeground(*simOptions); };
}

namespace {

class PtyBuiltInSim : public BuiltInSim {
public:
    explicit PtyBuiltInSim(const sim::SimOptions &options) : server_(options) { server_.start(); }

    ~PtyBuiltInSim() override
    {
        try {
            server_.stop();
        } catch (const std::exception &error) {
            // The emulator could not save its card: the command's work on it is lost.
            ReportLateFailure(ExitCode::File, fmt::format("--sim-args: {}", error.what()));
        }
    }

    const std::string &devicePath() const override { return server_.devicePath(); }

private:
    sim::PtyServer server_;
};

}  // namespace

std::unique_ptr<BuiltInSim> StartBuiltInSim(const GlobalOptions &options)
{
    if (options.port.empty())
        fmt::print(stderr, "quelt: no --port given: using the built-in emulator (--port sim)\n");
    try {
        return std::make_unique<PtyBuiltInSim>(sim::ParseSimArgs(options.simArgs));
    } catch (const sim::UsageError &error) {
        throw Failure(ExitCode::Usage, fmt::format("--sim-args '{}': {}", options.simArgs, error.what()));
    } catch (const mifare::FileError &error) {
        throw Failure(ExitCode::File, fmt::format("--sim-args: {}", error.what()));
    }
}

}  // namespace quelt::cli
