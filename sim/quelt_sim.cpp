// quelt-sim: a reader and its card on a pseudo-terminal, for developing and testing without hardware.
#include <csignal>
#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>

#include "server/pty_server.h"
#include "sim_options.h"

namespace quelt::sim {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

PtyServer *gServer = nullptr;

extern "C" void OnSignal(int number)
{
    if (gServer == nullptr)
        return;
    if (number == SIGUSR1)
        gServer->RequestCardOut();
    else if (number == SIGUSR2)
        gServer->RequestCardIn();
    else
        gServer->RequestStop();
}

void InstallSignals(PtyServer &server)
{
    gServer = &server;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
        sigaction(number, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int Main(int argc, char **argv)
{
    SimOptions options;
    CLI::App app{
        "Emulates a MIFARE Classic reader and the card in its field on a pseudo-terminal. Prints the device "
        "path on the first line of standard output and serves the reader until SIGINT or SIGTERM. SIGUSR1 "
        "takes the card out of the field, SIGUSR2 puts it back.",
        "quelt-sim"};
    app.footer("Exit status: 0 when stopped by a signal, 1 when the emulator cannot run, 2 for a usage error.");
    AddSimOptions(app, options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &help) {
        return app.exit(help);
    } catch (const CLI::ParseError &error) {
        std::fprintf(stderr, "quelt-sim: %s\nTry 'quelt-sim --help'.\n", error.what());
        return kExitUsage;
    }
    try {
        PtyServer server(options);
        InstallSignals(server);
        std::printf("%s\n", server.devicePath().c_str());
        std::fflush(stdout);
        server.Run();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "quelt-sim: %s\n", error.what());
        return kExitFailure;
    }
    return 0;
}

}  // namespace
}  // namespace quelt::sim

int main(int argc, char **argv)
{
    return quelt::sim::Main(argc, argv);
}
