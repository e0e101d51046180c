// The port operations on Win32: the kernel32 communications calls, synchronous, on a handle opened exclusively.
#include <cstddef>

#include "serial_port.h"

namespace quelt {
namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";
constexpr std::size_t kMaxPortName = 64;

// A bare "COM" + digits name, any case, short enough to take the prefix. From COM10 up Windows opens such a port
// only as \\.\COMn; below COM10 that is the same device, so every such name takes the prefix.
bool IsBareComName(const char *name)
{
    if ((name[0] != 'C' && name[0] != 'c') || (name[1] != 'O' && name[1] != 'o') ||
        (name[2] != 'M' && name[2] != 'm'))
        return false;
    if (name[3] == '\0')
        return false;
    std::size_t length = 3;
    for (const char *p = name + 3; *p != '\0'; ++p, ++length)
        if (*p < '0' || *p > '9')
            return false;
    return sizeof(kDevicePrefix) + length <= kMaxPortName;
}

}  // namespace

PortHandle PortOpen(const char *name)
{
    char prefixed[kMaxPortName];
    const char *path = name;
    if (IsBareComName(name)) {
        std::size_t n = 0;
        for (const char *p = kDevicePrefix; *p != '\0'; ++p)
            prefixed[n++] = *p;
        for (const char *p = name; *p != '\0'; ++p)
            prefixed[n++] = *p;
        prefixed[n] = '\0';
        path = prefixed;
    }
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

bool PortIsUsable(PortHandle port)
{
    return port != kNullPort && port != kInvalidPort;
}

bool PortGetSettings(PortHandle port, PortSettings &settings)
{
    settings.DCBlength = sizeof(DCB);
    return GetCommState(port, &settings) != FALSE;
}

void PortConfigureLine(PortSettings &settings, std::uint32_t baud)
{
    settings.BaudRate = baud;
    settings.ByteSize = 8;
    settings.Parity = NOPARITY;
    settings.StopBits = ONESTOPBIT;
    // Binary-clean: with XON/XOFF on, the driver would swallow 0x11, the length byte of every block read.
    settings.fBinary = TRUE;
    settings.fParity = FALSE;
    settings.fOutX = FALSE;
    settings.fInX = FALSE;
    settings.fNull = FALSE;
    settings.fErrorChar = FALSE;
    settings.fAbortOnError = FALSE;
}

bool PortSetSettings(PortHandle port, PortSettings &settings)
{
    return SetCommState(port, &settings) != FALSE;
}

bool PortSetQueues(PortHandle port, std::uint32_t inputSize, std::uint32_t outputSize)
{
    return SetupComm(port, inputSize, outputSize) != FALSE;
}

bool PortGetTimeouts(PortHandle port, PortTimeouts &timeouts)
{
    COMMTIMEOUTS t;
    if (GetCommTimeouts(port, &t) == FALSE)
        return false;
    timeouts = {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
                t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant};
    return true;
}

bool PortSetTimeouts(PortHandle port, const PortTimeouts &timeouts)
{
    COMMTIMEOUTS t = {timeouts.readInterval, timeouts.readTotalMultiplier, timeouts.readTotalConstant,
                      timeouts.writeTotalMultiplier, timeouts.writeTotalConstant};
    return SetCommTimeouts(port, &t) != FALSE;
}

void PortPurge(PortHandle port, PurgeKind kind)
{
    PurgeComm(port, kind == PurgeKind::Output ? PURGE_TXCLEAR : PURGE_RXCLEAR);
}

bool PortWrite(PortHandle port, const std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred)
{
    DWORD written = 0;
    BOOL ok = WriteFile(port, bytes, count, &written, nullptr);
    transferred = written;
    return ok != FALSE;
}

bool PortRead(PortHandle port, std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred)
{
    DWORD read = 0;
    BOOL ok = ReadFile(port, bytes, count, &read, nullptr);
    transferred = read;
    return ok != FALSE;
}

bool PortClose(PortHandle port)
{
    // INVALID_HANDLE_VALUE is also the current process's pseudo-handle, which CloseHandle "closes" with success:
    // a port that was never opened must report the failure instead.
    if (!PortIsUsable(port))
        return false;
    return CloseHandle(port) != FALSE;
}

std::uint64_t PortClockMs()
{
    return GetTickCount64();
}

}  // namespace quelt
