#include "tests/support/sim_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace quelt::test {

SimProcess::SimProcess(const std::vector<std::string> &options)
{
    char pattern[] = "/tmp/quelt-sim-stderr-XXXXXX";
    int errors = mkstemp(pattern);
    errorFile_ = pattern;
    int out[2];
    if (errors < 0 || pipe2(out, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> words = {QUELT_SIM_PATH};
    words.insert(words.end(), options.begin(), options.end());
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(errors, STDERR_FILENO);
        std::vector<char *> argv;
        for (std::string &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(errors);
    stdout_ = out[0];
    // The path is the first line; a process that exits first closes the pipe.
    char byte;
    while (read(stdout_, &byte, 1) == 1) {
        if (byte == '\n')
            return;
        path_ += byte;
    }
    path_.clear();
}

SimProcess::~SimProcess()
{
    if (pid_ > 0 && status_ < 0)
        Stop(SIGKILL);
    if (stdout_ >= 0)
        close(stdout_);
    unlink(errorFile_.c_str());
}

int SimProcess::Wait()
{
    if (status_ < 0 && pid_ > 0) {
        int raw;
        while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    return status_;
}

int SimProcess::Stop(int signal)
{
    if (status_ < 0 && pid_ > 0)
        kill(pid_, signal);
    return Wait();
}

void SimProcess::Signal(int signal)
{
    if (status_ < 0 && pid_ > 0)
        kill(pid_, signal);
}

int SimProcess::exitCode()
{
    return Wait();
}

std::string SimProcess::errors() const
{
    std::ifstream file(errorFile_);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string SimProcess::output()
{
    Wait();
    char buffer[4096];
    ssize_t count;
    while ((count = read(stdout_, buffer, sizeof buffer)) > 0)
        rest_.append(buffer, static_cast<std::size_t>(count));
    return rest_;
}

}  // namespace quelt::test
