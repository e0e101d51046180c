#include "sim_runner.h"

#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "server/pty_server.h"
#include "sim_options.h"
#include "status.h"

namespace quelt::cli {

namespace {

sim::PtyServer *gServer = nullptr;

extern "C" void OnStopSignal(int)
{
    if (gServer)
        gServer->RequestStop();
}

void RunSim(const std::vector<std::string> &words)
{
    sim::SimOptions options;
    try {
        options = sim::ParseOptions(words);
    } catch (const sim::UsageError &error) {
        throw Failure(ExitCode::Usage, fmt::format("sim: {}", error.what()));
    }
    if (options.help) {
        fmt::print("{}", sim::UsageText());
        return;
    }
    sim::PtyServer server(options);
    gServer = &server;
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    // The first line is the device path, as quelt-sim prints it, for scripts to read.
    fmt::print("{}\n", server.devicePath());
    std::fflush(stdout);
    server.Run();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    gServer = nullptr;
}

}  // namespace

void AddSimCommand(CLI::App &app, CommandTable &table)
{
    CLI::App *sim = app.add_subcommand("sim", "Run the emulator in the foreground, as quelt-sim does (its options "
                                              "follow; sim --help lists them)");
    // Everything after `sim` is the emulator's, --help included.
    sim->prefix_command();
    sim->allow_extras();
    sim->fallthrough(false);
    sim->set_help_flag();
    table[sim] = [sim] { RunSim(sim->remaining()); };
}

}  // namespace quelt::cli
