#include "sim/server/pty_line.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

#include "link/serial_posix_baud.h"

namespace quelt::sim {
namespace {

[[noreturn]] void Fail(const char *what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

PtyLine::PtyLine()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        Fail("posix_openpt");
    char name[128];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
        int saved = errno;
        close(master_);
        errno = saved;
        Fail("pseudo-terminal set-up");
    }
    devicePath_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    termios line{};
    // Master and slave share one termios: raw mode here is what the host finds when it opens the device.
    if (slave_ < 0 || tcgetattr(slave_, &line) != 0) {
        int saved = errno;
        close(master_);
        if (slave_ >= 0)
            close(slave_);
        errno = saved;
        Fail(devicePath_.c_str());
    }
    cfmakeraw(&line);
    line.c_cflag |= CLOCAL | CREAD;
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    if (tcsetattr(slave_, TCSANOW, &line) != 0 ||
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK) != 0) {
        int saved = errno;
        close(master_);
        close(slave_);
        errno = saved;
        Fail("raw mode");
    }
}

PtyLine::~PtyLine()
{
    close(slave_);
    close(master_);
}

std::uint32_t PtyLine::hostBaud() const
{
    return ReadBackBaud(slave_);
}

void PtyLine::DiscardUnread()
{
    tcflush(slave_, TCIFLUSH);
}

}  // namespace quelt::sim
