#include "sim_runner.h"

#include <csignal>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "server/pty_server.h"
#include "sim_options.h"

namespace quelt::cli {

namespace {

sim::PtyServer *gServer = nullptr;

extern "C" void OnStopSignal(int)
{
    if (gServer)
        gServer->RequestStop();
}

void RunSim(const sim::SimOptions &options)
{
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
    CLI::App *sim = app.add_subcommand("sim", "Run the emulator in the foreground, as quelt-sim does: the device "
                                              "path on the first line, served until SIGINT or SIGTERM");
    sim->fallthrough(false);
    auto options = std::make_shared<sim::SimOptions>();
    sim::AddSimOptions(*sim, *options);
    table[sim] = [options] { RunSim(*options); };
}

}  // namespace quelt::cli
