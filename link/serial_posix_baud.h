// Rates outside the termios B constants. Kept apart from serial_posix.cpp: the kernel's termios2 header clashes
// with the C library's <termios.h>.
#pragma once

#include <cstdint>

namespace quelt {

// Sets both directions of the line to `baud`; false where the platform or the driver cannot.
bool SetCustomBaud(int fd, std::uint32_t baud);
// The output rate the driver reports now; 0 if it cannot say.
std::uint32_t ReadBackBaud(int fd);

}  // namespace quelt
