// The emulator on a pseudo-terminal: a real serial device for the library. quelt-sim serves it in the
// foreground; a tool or a test can serve it on a thread of its own for as long as it needs a reader.
#pragma once

#include <exception>
#include <string>
#include <thread>

#include "sim/server/pty_line.h"
#include "sim/session.h"
#include "sim/sim_options.h"

namespace quelt::sim {

class PtyServer {
public:
    // Loads the card, opens the pseudo-terminal and makes the --link symlink. Throws FileError, UsageError or
    // std::system_error; nothing is served until Run or start.
    explicit PtyServer(const SimOptions &options);
    ~PtyServer();  // stops a running server; a failure to save is then only reported on standard error
    PtyServer(const PtyServer &) = delete;
    PtyServer &operator=(const PtyServer &) = delete;

    const std::string &devicePath() const { return line_.devicePath(); }

    // Serves on the calling thread until RequestStop, then saves where --save asked. Throws on an I/O failure
    // or a failed save.
    void Run();
    // Async-signal-safe: a signal handler may call them. The card moves out of the field or back into it
    // before the next request is served, in the order asked.
    void RequestStop();
    void RequestCardOut();
    void RequestCardIn();

    // Run on a thread of its own, and its end: stop() returns once the card is saved, and rethrows what Run threw.
    void start();
    void stop();

private:
    class DeviceLink {
    public:
        DeviceLink(const std::string &path, const std::string &target);
        ~DeviceLink();

    private:
        std::string path_;
        std::string target_;
    };

    void Post(char message);

    SimSession session_;
    PtyLine line_;
    DeviceLink link_;
    int controlPipe_[2] = {-1, -1};  // RequestStop, RequestCardOut and RequestCardIn to the serving thread
    std::thread thread_;
    std::exception_ptr failure_;
};

}  // namespace quelt::sim
