#include "link/serial_posix_baud.h"

#if defined(__linux__)
#include <asm/termbits.h>
#include <sys/ioctl.h>
#endif

namespace quelt {

#if defined(__linux__)

bool SetCustomBaud(int fd, std::uint32_t baud)
{
    struct termios2 line;
    if (ioctl(fd, TCGETS2, &line) != 0)
        return false;
    line.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    line.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    line.c_ispeed = baud;
    line.c_ospeed = baud;
    return ioctl(fd, TCSETS2, &line) == 0;
}

std::uint32_t ReadBackBaud(int fd)
{
    struct termios2 line;
    return ioctl(fd, TCGETS2, &line) == 0 ? line.c_ospeed : 0;
}

#else

bool SetCustomBaud(int, std::uint32_t)
{
    return false;
}
std::uint32_t ReadBackBaud(int)
{
    return 0;
}

#endif

}  // namespace quelt
