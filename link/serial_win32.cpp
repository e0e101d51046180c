// The port operations on Win32: the kernel32 communications calls, synchronous, on a handle opened exclusively.
#include <cstddef>

#include "link/serial_port.h"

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

// Reads that return at once with whatever has come in, or wait up to the constant for the first byte.
constexpr DWORD kReturnWhatIsIn = MAXDWORD;
// How far past a reply's deadline a read may end by the port's own time-out before it is narrowed for that read.
constexpr std::uint64_t kNarrowSlackMs = 20;

COMMTIMEOUTS ToCommTimeouts(const PortTimeouts &t)
{
    return {t.readInterval, t.readTotalMultiplier, t.readTotalConstant, t.writeTotalMultiplier,
            t.writeTotalConstant};
}

}  // namespace

bool PortOpen(SerialPort &port, const char *name)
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
    port = SerialPort{};
    port.handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!PortIsOpen(port))
        port.openError = GetLastError();
    return PortIsOpen(port);
}

void PortOpenErrorText(const SerialPort &port, char *text, std::uint32_t size)
{
    // The system's message table, into the caller's buffer (no allocation), on one line.
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                       nullptr, port.openError, 0, text, size, nullptr);
    DWORD end = n < size ? n : 0;
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\r' || text[end - 1] == '\n'))
        --end;
    text[end] = '\0';
}

bool PortIsOpen(const SerialPort &port)
{
    return port.handle != nullptr && port.handle != INVALID_HANDLE_VALUE;
}

bool PortGetSettings(SerialPort &port, PortSettings &settings)
{
    settings.DCBlength = sizeof(DCB);
    return GetCommState(port.handle, &settings) != FALSE;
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

bool PortSetSettings(SerialPort &port, PortSettings &settings)
{
    return SetCommState(port.handle, &settings) != FALSE;
}

bool PortSetQueues(SerialPort &port, std::uint32_t inputSize, std::uint32_t outputSize)
{
    return SetupComm(port.handle, inputSize, outputSize) != FALSE;
}

bool PortGetTimeouts(SerialPort &port, PortTimeouts &timeouts)
{
    COMMTIMEOUTS t;
    if (GetCommTimeouts(port.handle, &t) == FALSE)
        return false;
    timeouts = {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
                t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant};
    return true;
}

bool PortSetTimeouts(SerialPort &port, const PortTimeouts &timeouts)
{
    COMMTIMEOUTS t = ToCommTimeouts(timeouts);
    if (SetCommTimeouts(port.handle, &t) == FALSE)
        return false;
    port.timeouts = timeouts;
    return true;
}

void PortPurge(SerialPort &port)
{
    PurgeComm(port.handle, PURGE_TXCLEAR | PURGE_RXCLEAR);
}

bool PortWrite(SerialPort &port, const std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred)
{
    DWORD written = 0;
    BOOL ok = WriteFile(port.handle, bytes, count, &written, nullptr);
    transferred = written;
    return ok != FALSE;
}

bool PortRead(SerialPort &port, std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred)
{
    DWORD read = 0;
    BOOL ok = ReadFile(port.handle, bytes, count, &read, nullptr);
    transferred = read;
    return ok != FALSE;
}

bool PortReadBy(SerialPort &port, std::uint8_t *bytes, std::uint32_t count, std::uint64_t deadlineMs,
                std::uint32_t &transferred)
{
    const PortTimeouts &t = port.timeouts;
    const bool hasTotal = t.readTotalMultiplier != 0 || t.readTotalConstant != 0;
    const std::uint64_t own = static_cast<std::uint64_t>(t.readTotalMultiplier) * count + t.readTotalConstant;
    const std::uint64_t now = PortClockMs();
    const std::uint64_t left = deadlineMs > now ? deadlineMs - now : 0;
    // The port's own rule, as set, whenever it ends near enough to the deadline: no call to change it. Only a
    // reply that dribbles in, read after read, meets the narrower bound, and pays two calls for it.
    if (deadlineMs == ~0ull || (hasTotal && own <= left + kNarrowSlackMs))
        return PortRead(port, bytes, count, transferred);
    transferred = 0;
    COMMTIMEOUTS narrow = ToCommTimeouts(t);
    if (left == 0) {
        narrow.ReadIntervalTimeout = kReturnWhatIsIn;  // what is in, at once
        narrow.ReadTotalTimeoutMultiplier = 0;
        narrow.ReadTotalTimeoutConstant = 0;
    } else {
        narrow.ReadTotalTimeoutMultiplier = 0;
        narrow.ReadTotalTimeoutConstant = static_cast<DWORD>(left);
    }
    if (SetCommTimeouts(port.handle, &narrow) == FALSE)
        return false;
    DWORD read = 0;
    BOOL ok = ReadFile(port.handle, bytes, count, &read, nullptr);
    transferred = read;
    COMMTIMEOUTS usual = ToCommTimeouts(port.timeouts);
    return SetCommTimeouts(port.handle, &usual) != FALSE && ok != FALSE;
}

bool PortReadAvailable(SerialPort &port, std::uint8_t *bytes, std::uint32_t count, std::uint32_t waitMs,
                       std::uint32_t &transferred)
{
    transferred = 0;
    if (!PortIsOpen(port))
        return false;
    COMMTIMEOUTS settle = ToCommTimeouts(port.timeouts);
    settle.ReadIntervalTimeout = kReturnWhatIsIn;
    settle.ReadTotalTimeoutMultiplier = kReturnWhatIsIn;
    settle.ReadTotalTimeoutConstant = waitMs;
    if (SetCommTimeouts(port.handle, &settle) == FALSE)
        return false;
    DWORD read = 0;
    BOOL ok = ReadFile(port.handle, bytes, count, &read, nullptr);
    transferred = read;
    COMMTIMEOUTS usual = ToCommTimeouts(port.timeouts);
    return SetCommTimeouts(port.handle, &usual) != FALSE && ok != FALSE;
}

bool PortClose(SerialPort &port)
{
    // INVALID_HANDLE_VALUE is also the current process's pseudo-handle, which CloseHandle "closes" with success:
    // a port that was never opened must report the failure instead.
    const bool open = PortIsOpen(port);
    const HANDLE handle = port.handle;
    port = SerialPort{};
    return open && CloseHandle(handle) != FALSE;
}

// Windows has no fork(): nothing is ever inherited this way.
void PortForget(SerialPort &port)
{
    port = SerialPort{};
}

std::uint64_t PortClockMs()
{
    return GetTickCount64();
}

}  // namespace quelt
