// The serial port operations the link needs, one implementation per platform (serial_posix.cpp,
// serial_win32.cpp). They follow the Win32 communications calls: a handle, a settings record read from the port,
// modified and written back, five time-outs, purges, and synchronous reads and writes that report how many bytes
// they moved. Reads obey the time-outs exactly as Win32 defines them: they return the moment all bytes are in.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <termios.h>
#endif

namespace quelt {

#if defined(_WIN32)
using PortHandle = HANDLE;
using PortSettings = DCB;
inline const PortHandle kNullPort = nullptr;
inline const PortHandle kInvalidPort = INVALID_HANDLE_VALUE;
#else
using PortHandle = int;  // a file descriptor; 0 is a valid one, so both null and invalid are -1
struct PortSettings {
    termios line;
    std::uint32_t baud;
};
constexpr PortHandle kNullPort = -1;
constexpr PortHandle kInvalidPort = -1;
#endif

// Milliseconds, with the meaning of the Win32 COMMTIMEOUTS fields.
struct PortTimeouts {
    std::uint32_t readInterval;          // most time between two received bytes, once the first is in
    std::uint32_t readTotalMultiplier;   // per byte asked for
    std::uint32_t readTotalConstant;     // per read
    std::uint32_t writeTotalMultiplier;  // per byte written
    std::uint32_t writeTotalConstant;    // per write
};

enum class PurgeKind { Output, Input };

// Opens the named device for reading and writing, exclusively; kInvalidPort on failure.
PortHandle PortOpen(const char *name);
bool PortIsUsable(PortHandle port);  // neither null nor invalid
bool PortGetSettings(PortHandle port, PortSettings &settings);
// Makes `settings` a binary-clean 8N1 line at `baud`; flow control and modem lines stay as reported.
void PortConfigureLine(PortSettings &settings, std::uint32_t baud);
bool PortSetSettings(PortHandle port, PortSettings &settings);
bool PortSetQueues(PortHandle port, std::uint32_t inputSize, std::uint32_t outputSize);
bool PortGetTimeouts(PortHandle port, PortTimeouts &timeouts);
bool PortSetTimeouts(PortHandle port, const PortTimeouts &timeouts);
void PortPurge(PortHandle port, PurgeKind kind);
// Both report the bytes moved through `transferred`; fewer than asked with a true result is a time-out.
bool PortWrite(PortHandle port, const std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred);
bool PortRead(PortHandle port, std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred);
bool PortClose(PortHandle port);
// A monotonic clock in milliseconds, for bounding the hunt for a start byte.
std::uint64_t PortClockMs();

}  // namespace quelt
