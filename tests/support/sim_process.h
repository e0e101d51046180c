// quelt-sim as a child process, as a user starts it: its options, the device path on its first line of output,
// its standard error, and its end by a signal.
#pragma once

#include <string>
#include <vector>

namespace quelt::test {

class SimProcess {
public:
    // Starts quelt-sim with `options` and waits for its first line of output. When it exits instead, path()
    // is empty and exitCode() tells how it ended.
    explicit SimProcess(const std::vector<std::string> &options);
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    const std::string &path() const { return path_; }
    // Sends `signal` and waits for the exit; returns the exit code, or 128 + the signal that killed it.
    int Stop(int signal);
    // Sends `signal` and returns at once.
    void Signal(int signal);
    int exitCode();
    // Everything written to standard error so far (all of it once the process has ended).
    std::string errors() const;
    std::string output();

private:
    int Wait();

    int pid_ = -1;
    int status_ = -1;
    int stdout_ = -1;
    std::string path_;
    std::string rest_;
    std::string errorFile_;
};

}  // namespace quelt::test
