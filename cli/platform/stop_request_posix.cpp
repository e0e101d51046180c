// Stops on POSIX: SIGINT and SIGTERM set a flag; a wait is a nanosleep, which a signal cuts short.
#include <csignal>
#include <ctime>

#include "cli/platform/stop_request.h"

namespace quelt::cli {

namespace {

volatile std::sig_atomic_t gStopped = 0;

extern "C" void OnStop(int)
{
    gStopped = 1;
}

}  // namespace

StopRequest::StopRequest()
{
    gStopped = 0;
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

StopRequest::~StopRequest()
{
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

bool StopRequest::stopped() const
{
    return gStopped != 0;
}

bool StopRequest::Pause(unsigned milliseconds) const
{
    timespec wait = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    nanosleep(&wait, nullptr);
    return !stopped();
}

}  // namespace quelt::cli
