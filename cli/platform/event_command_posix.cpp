#include "cli/platform/event_command.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char **environ;

namespace quelt::cli {

struct EventCommand::Process {
    pid_t pid;
};

EventCommand::EventCommand(std::string command) : command_(std::move(command)) {}

EventCommand::~EventCommand() = default;

void EventCommand::Start(const std::map<std::string, std::string> &variables)
{
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (variables.count(text.substr(0, text.find('='))) == 0)
            environment.push_back(text);
    }
    for (const auto &[name, value] : variables)
        environment.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string shell = "/bin/sh", flag = "-c";
    char *argv[] = {shell.data(), flag.data(), command_.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t pid = -1;
    int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        fmt::print(stderr, "quelt: --exec: cannot start /bin/sh: {}\n", std::strerror(error));
    else
        running_.push_back(Process{pid});
}

void EventCommand::Reap()
{
    for (auto it = running_.begin(); it != running_.end();) {
        int status = 0;
        pid_t done = waitpid(it->pid, &status, WNOHANG);
        if (done == 0 || (done < 0 && errno == EINTR)) {
            ++it;
            continue;
        }
        if (done > 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0)
            fmt::print(stderr, "quelt: --exec: the command exited with {}\n", WEXITSTATUS(status));
        else if (done > 0 && WIFSIGNALED(status))
            fmt::print(stderr, "quelt: --exec: the command was killed by signal {}\n", WTERMSIG(status));
        it = running_.erase(it);
    }
}

}  // namespace quelt::cli
