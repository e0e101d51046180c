// The serial port operations the link needs, one implementation per platform (serial_posix.cpp,
// serial_win32.cpp). They follow the Win32 communications calls: a port, a settings record read from the port,
// modified and written back, five time-outs, a purge, and synchronous reads and writes that report how many bytes
// they moved. Reads obey the time-outs exactly as Win32 defines them: they return the moment all bytes are in.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <termios.h>
#endif

namespace quelt {

// Milliseconds, with the meaning of the Win32 COMMTIMEOUTS fields.
struct PortTimeouts {
    std::uint32_t readInterval;          // most time between two received bytes, once the first is in
    std::uint32_t readTotalMultiplier;   // per byte asked for
    std::uint32_t readTotalConstant;     // per read
    std::uint32_t writeTotalMultiplier;  // per byte written
    std::uint32_t writeTotalConstant;    // per write
};

#if defined(_WIN32)
using PortSettings = DCB;
// The handle as the open returned it: null before any open, INVALID_HANDLE_VALUE after a failed one.
struct SerialPort {
    HANDLE handle = nullptr;
    DWORD openError = 0;         // GetLastError() of the last open that failed
    PortTimeouts timeouts = {};  // as last set, restored after a settling read
};
#else
struct PortSettings {
    termios line;
    std::uint32_t baud;
};
constexpr std::uint32_t kReceiveQueueSize = 1024;
// A file descriptor (-1 when closed: 0 is a valid descriptor), its time-outs, and what has arrived but not yet
// been read: the exchange reads its header a byte at a time, and those reads must not each cost a system call.
struct SerialPort {
    int fd = -1;
    int openError = 0;  // errno of the last open that failed (EBUSY: another program holds the port)
    PortTimeouts timeouts = {};
    std::uint32_t head = 0;
    std::uint32_t tail = 0;
    std::uint8_t queue[kReceiveQueueSize] = {};
};
#endif

// A default SerialPort is closed.
// Opens the named device for reading and writing, exclusively; false, with the port closed, on failure.
bool PortOpen(SerialPort &port, const char *name);
// Why the last PortOpen failed, in the operating system's words ("No such file or directory", "Access is
// denied."), NUL-terminated in `text` of `size` bytes (at least 1).
void PortOpenErrorText(const SerialPort &port, char *text, std::uint32_t size);
bool PortIsOpen(const SerialPort &port);
bool PortGetSettings(SerialPort &port, PortSettings &settings);
// Makes `settings` a binary-clean 8N1 line at `baud`; flow control and modem lines stay as reported.
void PortConfigureLine(PortSettings &settings, std::uint32_t baud);
bool PortSetSettings(SerialPort &port, PortSettings &settings);
bool PortSetQueues(SerialPort &port, std::uint32_t inputSize, std::uint32_t outputSize);
bool PortGetTimeouts(SerialPort &port, PortTimeouts &timeouts);
bool PortSetTimeouts(SerialPort &port, const PortTimeouts &timeouts);
// Discards what is waiting to go out and what has come in, in one call.
void PortPurge(SerialPort &port);
// Both report the bytes moved through `transferred`; fewer than asked with a true result is a time-out.
bool PortWrite(SerialPort &port, const std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred);
bool PortRead(SerialPort &port, std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred);
// PortRead that also ends, with what is in, at `deadlineMs` (PortClockMs time; ~0 for none): one deadline can
// bound the several reads of one reply.
bool PortReadBy(SerialPort &port, std::uint8_t *bytes, std::uint32_t count, std::uint64_t deadlineMs,
                std::uint32_t &transferred);
// Returns at once with what has come in, or waits up to `waitMs` for the first byte and returns what arrived with
// it; the port's time-outs stay as they were. False when the line has hung up.
bool PortReadAvailable(SerialPort &port, std::uint8_t *bytes, std::uint32_t count, std::uint32_t waitMs,
                       std::uint32_t &transferred);
// Closes the port and forgets it, whatever the close returned: a closed handle is never used again.
bool PortClose(SerialPort &port);
// Forgets a port inherited across fork(): only this process's copy of the handle goes, nothing is sent to the
// device, whose exclusive use stays with the process that opened it.
void PortForget(SerialPort &port);
// A monotonic clock in milliseconds.
std::uint64_t PortClockMs();

}  // namespace quelt
