// A command that runs until the user stops it: Ctrl-C, and SIGTERM on POSIX, Ctrl-Break or the console closing
// on Windows. Its waits end early when the stop comes. One implementation per platform.
#pragma once

namespace quelt::cli {

class StopRequest {
public:
    StopRequest();   // from now on a stop is caught instead of ending the program
    ~StopRequest();  // and from here on it ends the program again
    StopRequest(const StopRequest &) = delete;
    StopRequest &operator=(const StopRequest &) = delete;

    bool stopped() const;
    // Waits `milliseconds`, or less when a stop comes; false once one has.
    bool Pause(unsigned milliseconds) const;
};

}  // namespace quelt::cli
