#include "windows_service.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "gateway/log.h"
#include "gateway/log_file.h"
#include "gateway/service_messages.h"

namespace quelt::gateway::windows {

namespace {

const wchar_t kName[] = L"quelt-gateway";
const wchar_t kDisplayName[] = L"quelt gateway";
const wchar_t kDescription[] =
    L"Serves the readers to web pages and programs over a WebSocket JSON-RPC API, a built-in page and MQTT.";
const wchar_t kEventSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\quelt-gateway";
// The data folders' owner and access list: owned by the Administrators; full control for SYSTEM (the service's
// account) and the Administrators, passed on to every file and folder made in them, and nothing inherited from
// %ProgramData% (which lets every user read, and make folders: one a user made there before the install would
// otherwise stay theirs, and its owner may always change its list again).
const wchar_t kPrivateFolder[] = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// How long a stop may take: the WebSocket clients' moment to close, the readers' last exchange, the broker's
// offline message.
constexpr DWORD kStopWaitHintMs = 10000;
constexpr DWORD kStartWaitHintMs = 30000;

std::string Say(const std::string &what)
{
    return std::string(kServiceName) + ": " + what;
}

int Fail(const std::string &what, DWORD error)
{
    std::cerr << Say(what + ": " + SystemMessage(error)) << std::endl;
    return 1;
}

// A handle of the Service Control Manager's, closed with it.
struct ServiceHandle {
    SC_HANDLE handle = nullptr;
    explicit ServiceHandle(SC_HANDLE h) : handle(h) {}
    ~ServiceHandle()
    {
        if (handle)
            CloseServiceHandle(handle);
    }
    ServiceHandle(const ServiceHandle &) = delete;
    ServiceHandle &operator=(const ServiceHandle &) = delete;
    explicit operator bool() const { return handle != nullptr; }
};

std::wstring ProgramPath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (length == 0)
            return L"";
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::wstring FullPath(const std::wstring &path)
{
    DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0)
        return path;
    std::wstring full(length, L'\0');
    length = GetFullPathNameW(path.c_str(), length, &full[0], nullptr);
    full.resize(length);
    return full;
}

// Makes `folder` if it is not there and gives it the private access list; 0 or the error.
DWORD MakePrivateFolder(const std::wstring &folder)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateFolder, SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return GetLastError();
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    DWORD error = ERROR_SUCCESS;
    if (!CreateDirectoryW(folder.c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS)
        error = GetLastError();
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    if (error == ERROR_SUCCESS && (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) ||
                                   !GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)))
        error = GetLastError();
    // A folder that was there already (made by hand, or by an installer before this) is given the list too.
    if (error == ERROR_SUCCESS)
        error = SetNamedSecurityInfoW(const_cast<wchar_t *>(folder.c_str()), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                          PROTECTED_DACL_SECURITY_INFORMATION,
                                      owner, nullptr, dacl, nullptr);
    LocalFree(descriptor);
    return error;
}

DWORD RegisterEventSource(const std::wstring &program)
{
    HKEY key = nullptr;
    LSTATUS status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return static_cast<DWORD>(status);
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    status =
        RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE *>(program.c_str()),
                       static_cast<DWORD>((program.size() + 1) * sizeof(wchar_t)));
    if (status == ERROR_SUCCESS)
        status = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&types),
                                sizeof types);
    RegCloseKey(key);
    return static_cast<DWORD>(status);
}

bool WaitForState(SC_HANDLE service, DWORD state, std::chrono::seconds limit, SERVICE_STATUS &status)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (QueryServiceStatus(service, &status)) {
        if (status.dwCurrentState == state)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        Sleep(250);
    }
    return false;
}

// The service's state for the Service Control Manager, and the stop it hands over.
class Service final : public ServiceControl {
public:
    explicit Service(const std::function<int(ServiceControl &)> &serve) : serve_(serve) {}

    static void WINAPI Main(DWORD, LPWSTR *)
    {
        Service &self = *current_;
        self.handle_ = RegisterServiceCtrlHandlerExW(kName, &Service::Control, &self);
        if (!self.handle_) {
            self.result_ = 1;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(self.mutex_);
            self.Report(SERVICE_START_PENDING, kStartWaitHintMs);
        }
        const int result = self.serve_(self);
        std::unique_lock<std::mutex> lock(self.mutex_);
        self.done_ = true;
        self.changed_.notify_all();
        lock.unlock();
        if (self.ticker_.joinable())
            self.ticker_.join();
        lock.lock();
        self.result_ = result;
        self.status_.dwWin32ExitCode = result == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
        self.status_.dwServiceSpecificExitCode = static_cast<DWORD>(result);
        self.Report(SERVICE_STOPPED, 0);
    }

    void Running() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_)
            Report(SERVICE_RUNNING, 0);
    }

    void OnStop(std::function<void(const char *)> stop) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = std::move(stop);
        if (stop_ && pending_) {
            stop_(pending_);
            pending_ = nullptr;
        }
    }

    int Result() const { return result_; }

    static inline Service *current_ = nullptr;

private:
    static DWORD WINAPI Control(DWORD control, DWORD, void *, void *context)
    {
        auto &self = *static_cast<Service *>(context);
        switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            self.Stop(control == SERVICE_CONTROL_STOP ? "the service's stop" : "the system's shutdown");
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
        }
    }

    // Answered at once (the handler must return within seconds); the stop itself runs on the gateway's threads
    // while a ticker tells the Service Control Manager, each second, that it is still under way.
    void Stop(const char *how)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || done_)
            return;
        stopping_ = true;
        Report(SERVICE_STOP_PENDING, kStopWaitHintMs);
        ticker_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!changed_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; }))
                Report(SERVICE_STOP_PENDING, kStopWaitHintMs);
        });
        if (stop_)
            stop_(how);
        else
            pending_ = how;
    }

    // Under mutex_.
    void Report(DWORD state, DWORD waitHint)
    {
        status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status_.dwCurrentState = state;
        status_.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
        status_.dwWaitHint = waitHint;
        status_.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : status_.dwCheckPoint + 1;
        SetServiceStatus(handle_, &status_);
    }

    const std::function<int(ServiceControl &)> &serve_;
    SERVICE_STATUS_HANDLE handle_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    SERVICE_STATUS status_{};
    std::function<void(const char *)> stop_;
    const char *pending_ = nullptr;
    bool stopping_ = false;
    bool done_ = false;
    std::thread ticker_;
    int result_ = 0;
};

}  // namespace

std::wstring Wide(const std::string &utf8)
{
    if (utf8.empty())
        return L"";
    int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], length);
    return wide;
}

std::string Utf8(const std::wstring &wide)
{
    if (wide.empty())
        return "";
    int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &utf8[0], length, nullptr,
                        nullptr);
    return utf8;
}

std::vector<std::string> Arguments()
{
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; wide && i < count; ++i)
        arguments.push_back(Utf8(wide[i]));
    LocalFree(wide);
    return arguments;
}

std::string SystemMessage(unsigned long error)
{
    wchar_t *text = nullptr;
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::wstring message = length > 0 && text ? std::wstring(text, length) : L"";
    LocalFree(text);
    while (!message.empty() && (iswspace(message.back()) || message.back() == L'.'))
        message.pop_back();
    for (wchar_t &c : message)
        if (c == L'\r' || c == L'\n')
            c = L' ';
    return (message.empty() ? "Windows error" : Utf8(message)) + " (error " + std::to_string(error) + ")";
}

std::string DataFolder()
{
    wchar_t *folder = nullptr;
    std::wstring path = L"C:\\ProgramData";
    if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder) == S_OK && folder)
        path = folder;
    CoTaskMemFree(folder);
    return Utf8(path + L"\\quelt");
}

std::string LogFolder()
{
    return DataFolder() + "\\logs";
}

std::string DefaultConfigPath()
{
    return DataFolder() + "\\gateway.json";
}

int InstallService(const std::string &configUtf8, bool jsonLog)
{
    const std::wstring program = ProgramPath();
    if (program.empty())
        return Fail("cannot find the program's own path", GetLastError());
    const std::wstring config = FullPath(Wide(configUtf8.empty() ? DefaultConfigPath() : configUtf8));
    // First, so that an account that may not install services (a prompt that is not elevated) changes nothing.
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager)
        return Fail("cannot open the Service Control Manager", GetLastError());
    for (const std::string &folder : {DataFolder(), LogFolder()}) {
        if (DWORD error = MakePrivateFolder(Wide(folder)))
            return Fail("cannot make " + folder + " private to SYSTEM and the Administrators", error);
        std::cout << Say(folder + ": readable by SYSTEM and the Administrators only") << std::endl;
    }
    // Both paths quoted: either may hold spaces, and neither can hold a quote.
    const std::wstring command =
        L"\"" + program + L"\" --service --config \"" + config + L"\"" + (jsonLog ? L" --log-format json" : L"");
    const DWORD access = SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | DELETE;
    bool updated = false;
    ServiceHandle service(CreateServiceW(manager.handle, kName, kDisplayName, access, SERVICE_WIN32_OWN_PROCESS,
                                         SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr,
                                         nullptr, nullptr, nullptr, nullptr));
    if (!service && GetLastError() == ERROR_SERVICE_EXISTS) {
        // Installed before (an upgrade): brought up to date rather than refused.
        service.handle = OpenServiceW(manager.handle, kName, access);
        if (!service)
            return Fail("cannot open the installed service", GetLastError());
        if (!ChangeServiceConfigW(service.handle, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr, L"LocalSystem",
                                  nullptr, kDisplayName))
            return Fail("cannot update the installed service", GetLastError());
        updated = true;
    } else if (!service) {
        return Fail("cannot install the service", GetLastError());
    }
    SERVICE_DESCRIPTIONW description{const_cast<wchar_t *>(kDescription)};
    if (!ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_DESCRIPTION, &description))
        return Fail("cannot set the service's description", GetLastError());
    // Restarted 5 s after a failure, 30 s after a second one, a minute after each later one; the count starts
    // again after a day without one.
    SC_ACTION restarts[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 24 * 60 * 60;
    failure.cActions = sizeof restarts / sizeof restarts[0];
    failure.lpsaActions = restarts;
    if (!ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
        return Fail("cannot set the service's restart on failure", GetLastError());
    if (DWORD error = RegisterEventSource(program))
        return Fail("cannot register the event log's source quelt-gateway", error);
    std::cout << Say(std::string(updated ? "updated" : "installed") +
                     " the service quelt-gateway (\"quelt gateway\", " +
                     "started automatically as LocalSystem, restarted after a failure): " + Utf8(command))
              << std::endl;
    if (GetFileAttributesW(config.c_str()) == INVALID_FILE_ATTRIBUTES)
        std::cout << Say("the configuration " + Utf8(config) +
                         " is not there yet: the service will not start until it is")
                  << std::endl;
    return 0;
}

int UninstallService()
{
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager)
        return Fail("cannot open the Service Control Manager", GetLastError());
    ServiceHandle service(OpenServiceW(manager.handle, kName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) {
        if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST)
            return Fail("cannot open the service", GetLastError());
        std::cout << Say("the service quelt-gateway is not installed: nothing to remove") << std::endl;
        return 0;
    }
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service.handle, &status))
        return Fail("cannot query the service", GetLastError());
    if (status.dwCurrentState != SERVICE_STOPPED) {
        if (status.dwCurrentState != SERVICE_STOP_PENDING &&
            !ControlService(service.handle, SERVICE_CONTROL_STOP, &status) &&
            GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
            return Fail("cannot stop the service", GetLastError());
        if (!WaitForState(service.handle, SERVICE_STOPPED, std::chrono::seconds(60), status))
            return Fail("the service did not stop within a minute", ERROR_SERVICE_REQUEST_TIMEOUT);
        std::cout << Say("stopped the service") << std::endl;
    }
    if (!DeleteService(service.handle) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
        return Fail("cannot delete the service", GetLastError());
    LSTATUS removed = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey);
    if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND)
        return Fail("cannot remove the event log's source quelt-gateway", static_cast<DWORD>(removed));
    std::cout << Say("removed the service quelt-gateway and its event log source; " + DataFolder() +
                     " (the configuration, token and logs) is kept")
              << std::endl;
    return 0;
}

int RunService(const std::function<int(ServiceControl &)> &serve)
{
    Service service(serve);
    Service::current_ = &service;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t *>(kName), &Service::Main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        const DWORD error = GetLastError();
        std::cerr << Say("--service is for the Service Control Manager (sc start quelt-gateway); without it the "
                         "gateway runs in this console: " +
                         SystemMessage(error))
                  << std::endl;
        return 1;
    }
    return service.Result();
}

namespace {

void LogToEventLog()
{
    static HANDLE source = RegisterEventSourceW(nullptr, kName);
    if (!source)
        return;
    AddLogSink([](LogLevel level, const std::string &event, const std::string &message, const std::string &) {
        const bool startOrStop = event == "start" || event == "stop" || event == "stopped" || event == "service";
        if (level == LogLevel::Info && !startOrStop)
            return;
        const WORD type = level == LogLevel::Error     ? EVENTLOG_ERROR_TYPE
                          : level == LogLevel::Warning ? EVENTLOG_WARNING_TYPE
                                                       : EVENTLOG_INFORMATION_TYPE;
        const std::wstring text = Wide(message);
        const wchar_t *strings[] = {text.c_str()};
        ReportEventW(source, type, 0, QUELT_GATEWAY_EVENT, nullptr, 1, 0, strings, nullptr);
    });
}

void LogToFile(bool json)
{
    const std::string folder = LogFolder();
    // Made here if the install's was removed since, with the same access list.
    if (GetFileAttributesW(Wide(folder).c_str()) == INVALID_FILE_ATTRIBUTES)
        MakePrivateFolder(Wide(folder));
    std::shared_ptr<RotatingLogFile> file;
    try {
        file =
            std::make_shared<RotatingLogFile>(folder + "\\quelt-gateway.log", kServiceLogBytes, kServiceLogsKept);
    } catch (const std::runtime_error &error) {
        Log(LogLevel::Error, "log.file", std::string("the service logs to the event log only: ") + error.what(),
            {{"reason", error.what()}});
        return;
    }
    AddLogSink([file, json](LogLevel, const std::string &, const std::string &, const std::string &line) {
        file->Write(json ? line : LogTimestamp() + " " + line);
    });
}

}  // namespace

void StartServiceLog(bool json)
{
    LogToEventLog();
    LogToFile(json);
}

}  // namespace quelt::gateway::windows
