#include "sim/server/foreground.h"

#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "sim/server/pty_server.h"

namespace quelt::sim {
namespace {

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

// Each handler posts its signal to the serving loop, which takes the messages in the order they were posted. The
// handled signals are blocked while one of them runs: else two sent back to back (out, then straight back in)
// could be delivered together, the second's handler running on top of the first's before it posts, and the card
// would end where the first one put it.
void InstallSignals(PtyServer &server)
{
    constexpr int kHandled[] = {SIGINT, SIGTERM, SIGUSR1, SIGUSR2};
    gServer = &server;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int number : kHandled)
        sigaddset(&action.sa_mask, number);
    for (int number : kHandled)
        sigaction(number, &action, nullptr);
    // A host that goes away must not take the emulator with it.
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace

void ServeInForeground(const SimOptions &options)
{
    PtyServer server(options);
    InstallSignals(server);
    // Scripts read the device path from the first line; one that cannot be written leaves them nothing.
    if (std::printf("%s\n", server.devicePath().c_str()) < 0 || std::fflush(stdout) != 0)
        throw std::runtime_error("cannot write the device path to standard output");
    server.Run();
    gServer = nullptr;
}

}  // namespace quelt::sim
