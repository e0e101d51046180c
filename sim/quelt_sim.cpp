// quelt-sim: a reader and its card on a pseudo-terminal, for developing and testing without hardware.
#include <csignal>
#include <cstdio>
#include <memory>

#include "server/pty_server.h"
#include "sim_options.h"

namespace quelt::sim {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

PtyServer *gServer = nullptr;

extern "C" void OnStopSignal(int)
{
    if (gServer != nullptr)
        gServer->RequestStop();
}

void InstallSignals(PtyServer &server)
{
    gServer = &server;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int Main(int argc, char **argv)
{
    SimOptions options;
    try {
        options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError &error) {
        std::fprintf(stderr, "quelt-sim: %s\nTry 'quelt-sim --help'.\n", error.what());
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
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

int main(int argc, char **argv) { return quelt::sim::Main(argc, argv); }
