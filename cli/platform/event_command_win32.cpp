// `watch --exec` on Windows: the command runs through cmd.exe from the system folder, started by CreateProcess.
// The event's data are set in the environment the command inherits; its command line is the user's text alone.
#include <windows.h>

#include <vector>

#include <fmt/format.h>

#include "cli/platform/event_command.h"
#include "cli/platform/system_message_win32.h"

namespace quelt::cli {

struct EventCommand::Process {
    HANDLE handle;
};

EventCommand::EventCommand(std::string command) : command_(std::move(command)) {}

EventCommand::~EventCommand()
{
    for (Process &process : running_)
        CloseHandle(process.handle);
}

namespace {

// Inheritable copies of the null device and of standard error: the command's standard handles.
struct ChildHandles {
    ChildHandles()
    {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                            nullptr);
        HANDLE self = GetCurrentProcess();
        if (!DuplicateHandle(self, GetStdHandle(STD_ERROR_HANDLE), self, &output, 0, TRUE, DUPLICATE_SAME_ACCESS))
            output = INVALID_HANDLE_VALUE;
    }
    ~ChildHandles()
    {
        for (HANDLE handle : {input, output})
            if (handle != INVALID_HANDLE_VALUE)
                CloseHandle(handle);
    }
    ChildHandles(const ChildHandles &) = delete;
    ChildHandles &operator=(const ChildHandles &) = delete;

    HANDLE input = INVALID_HANDLE_VALUE;
    HANDLE output = INVALID_HANDLE_VALUE;
};

// Only these two are handed to the command: none of the tool's other handles (its standard output, say, which
// a program reading the events waits on) stays open in it.
class InheritOnly {
public:
    InheritOnly(HANDLE *handles, DWORD count)
    {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        initialized_ = InitializeProcThreadAttributeList(list_, 1, 0, &size);
        ready_ = initialized_ && UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                                           count * sizeof(HANDLE), nullptr, nullptr);
    }
    ~InheritOnly()
    {
        if (initialized_)
            DeleteProcThreadAttributeList(list_);
    }
    InheritOnly(const InheritOnly &) = delete;
    InheritOnly &operator=(const InheritOnly &) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return ready_ ? list_ : nullptr; }

private:
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_;
    bool initialized_;
    bool ready_;
};

}  // namespace

void EventCommand::Start(const std::map<std::string, std::string> &variables)
{
    for (const auto &[name, value] : variables)
        SetEnvironmentVariableA(name.c_str(), value.c_str());
    char system[MAX_PATH];
    UINT length = GetSystemDirectoryA(system, MAX_PATH);
    std::string shell =
        (length > 0 && length < MAX_PATH ? std::string(system, length) : "C:\\Windows\\System32") + "\\cmd.exe";
    // /d: no AutoRun command from the registry; /s /c: what stands between the outer quotes runs as written.
    std::string commandLine = "cmd.exe /d /s /c \"" + command_ + "\"";

    ChildHandles handles;
    HANDLE inherited[] = {handles.input, handles.output};
    InheritOnly inherit(inherited, 2);
    STARTUPINFOEXA startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = handles.input;
    startup.StartupInfo.hStdOutput = handles.output;
    startup.StartupInfo.hStdError = handles.output;
    startup.lpAttributeList = inherit.list();
    PROCESS_INFORMATION started{};
    if (handles.input == INVALID_HANDLE_VALUE || handles.output == INVALID_HANDLE_VALUE || !inherit.list() ||
        !CreateProcessA(shell.c_str(), commandLine.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, nullptr, &startup.StartupInfo, &started)) {
        fmt::print(stderr, "quelt: --exec: cannot start {}: {}\n", shell, SystemMessage(GetLastError()));
        return;
    }
    CloseHandle(started.hThread);
    running_.push_back(Process{started.hProcess});
}

void EventCommand::Reap()
{
    for (auto it = running_.begin(); it != running_.end();) {
        if (WaitForSingleObject(it->handle, 0) == WAIT_TIMEOUT) {
            ++it;
            continue;
        }
        DWORD code = 0;
        if (GetExitCodeProcess(it->handle, &code) && code != 0)
            fmt::print(stderr, "quelt: --exec: the command exited with {}\n", code);
        CloseHandle(it->handle);
        it = running_.erase(it);
    }
}

}  // namespace quelt::cli
