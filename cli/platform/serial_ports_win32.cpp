// Serial ports on Windows: the registry's SERIALCOMM list, which every serial driver fills with its COM names.
// Whether a port is busy cannot be known there without opening it, so the listing leaves it open (unknown).
#include <windows.h>

#include <algorithm>
#include <cctype>

#include "cli/output.h"
#include "cli/platform/com_device_name_win32.h"
#include "cli/platform/serial_ports.h"

namespace quelt::cli {

namespace {

std::string PrintableText(const std::string &text)
{
    return Printable(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

// \Device\Serial0 is a UART; VCP (FTDI), USBSER (CDC ACM), Silabser (CP210x) and their kin are USB adapters.
std::string KindOf(const std::string &deviceName)
{
    std::string lower = deviceName;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.rfind("\\device\\serial", 0) == 0)
        return "UART";
    for (const char *usb : {"vcp", "usbser", "silabser", "ch341", "prolific", "ser2pl"})
        if (lower.find(usb) != std::string::npos)
            return "USB";
    return "";
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts(const std::string &)
{
    std::vector<SerialPortInfo> ports;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ports;
    for (DWORD index = 0;; ++index) {
        char name[256];
        BYTE data[256];
        DWORD nameSize = sizeof name;
        DWORD dataSize = sizeof data - 1;
        DWORD type = 0;
        LONG result = RegEnumValueA(key, index, name, &nameSize, nullptr, &type, data, &dataSize);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        if (result != ERROR_SUCCESS || type != REG_SZ)
            continue;
        data[dataSize] = 0;
        SerialPortInfo port;
        port.path = PrintableText(reinterpret_cast<const char *>(data));
        port.driver = PrintableText(std::string(name, nameSize));
        port.kind = KindOf(port.driver);
        ports.push_back(port);
    }
    RegCloseKey(key);
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo &a, const SerialPortInfo &b) { return a.path < b.path; });
    return ports;
}

SerialPortInfo DescribeSerialPort(const std::string &path, const std::string &sysroot)
{
    for (SerialPortInfo port : ListSerialPorts(sysroot))
        if (_stricmp(port.path.c_str(), path.c_str()) == 0)
            return port;
    SerialPortInfo port;
    port.path = path;
    return port;
}

// The library opens a port with no sharing, so the snapshot cannot hold it during the probe: it reads the
// settings now and writes them back through a second open at the end.
struct PortSnapshot::Saved {
    std::string device;
    DCB line;
    COMMTIMEOUTS timeouts;
};

std::unique_ptr<PortSnapshot> PortSnapshot::Take(const std::string &path, bool &busy, std::string &error)
{
    auto saved = std::make_unique<Saved>();
    saved->device = ComDeviceName(path);
    HANDLE port =
        CreateFileA(saved->device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    busy = port == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED;
    if (port == INVALID_HANDLE_VALUE) {
        error = busy ? "in use: another program has it open" : "cannot be opened";
        return nullptr;
    }
    saved->line.DCBlength = sizeof saved->line;
    bool read = GetCommState(port, &saved->line) && GetCommTimeouts(port, &saved->timeouts);
    CloseHandle(port);
    if (!read) {
        error = "not a serial port (it has no line settings)";
        return nullptr;
    }
    return std::unique_ptr<PortSnapshot>(new PortSnapshot(std::move(saved)));
}

PortSnapshot::PortSnapshot(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}

PortSnapshot::~PortSnapshot()
{
    HANDLE port =
        CreateFileA(saved_->device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE)
        return;
    SetCommState(port, &saved_->line);
    SetCommTimeouts(port, &saved_->timeouts);
    CloseHandle(port);
}

}  // namespace quelt::cli
