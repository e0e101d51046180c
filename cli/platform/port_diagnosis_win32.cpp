// Why a port could not be opened, on Windows: no such COM port (with the ports there are), held by another
// program (a COM port has one user at a time), not a serial port; and where EASYD12.dll is looked for.
#include <windows.h>

#include <fmt/format.h>

#include "cli/platform/com_device_name_win32.h"
#include "cli/platform/port_diagnosis.h"
#include "cli/platform/serial_ports.h"
#include "cli/platform/system_message_win32.h"

namespace quelt::cli {

namespace {

constexpr char kPacketLibrary[] = "EASYD12.dll";

std::string KnownPorts()
{
    std::string names;
    for (const SerialPortInfo &port : ListSerialPorts(""))
        names += (names.empty() ? "" : ", ") + port.path;
    return names.empty() ? "Windows lists no COM port" : "the COM ports are " + names;
}

// The folder of a module, with its trailing backslash; "" when there is none.
std::string FolderOf(HMODULE module)
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return "";
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of("\\/") + 1);
}

}  // namespace

std::string DiagnoseSerialPort(const std::string &path)
{
    HANDLE port = CreateFileA(ComDeviceName(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return fmt::format("no such port ({})", KnownPorts());
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
            return "in use: another program has it open";
        return SystemMessage(error);
    }
    DCB line{};
    line.DCBlength = sizeof line;
    bool serial = GetCommState(port, &line);
    CloseHandle(port);
    return serial ? "" : "not a serial port: it takes no line settings";
}

// The library looks beside itself, then beside the program, then in the system folder, and nowhere else.
std::string DiagnoseUsb()
{
    HMODULE library = GetModuleHandleA("quelt.dll");  // the tool imports it by this name
    char system[MAX_PATH];
    UINT systemLength = GetSystemDirectoryA(system, MAX_PATH);
    std::string folders[] = {library ? FolderOf(library) : "", FolderOf(nullptr),
                             systemLength > 0 && systemLength < MAX_PATH ? std::string(system, systemLength) + "\\"
                                                                         : ""};
    for (const std::string &folder : folders) {
        if (folder.empty())
            continue;
        HMODULE packets =
            LoadLibraryExA((folder + kPacketLibrary).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (packets != nullptr) {
            FreeLibrary(packets);
            return "";
        }
    }
    return fmt::format(
        "no USB packet library: {} is not in {}, {} or {}; put it beside quelt.dll, or use a serial "
        "port",
        kPacketLibrary, folders[0], folders[1], folders[2]);
}

}  // namespace quelt::cli
