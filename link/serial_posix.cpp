// The port operations on POSIX: a file descriptor, termios for the line settings, and reads and writes that
// follow the Win32 time-out rules exactly. Header bytes are read one at a time by the exchange, so reads are
// served from the port's receive queue, filled by one read() of whatever has arrived.
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "link/serial_port.h"
#include "link/serial_posix_baud.h"

namespace quelt {
namespace {

std::int64_t NowMicroseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

constexpr std::int64_t kForever = INT64_MAX;

// strerror_r as glibc declares it (returning the text) or as POSIX does (filling the buffer).
[[maybe_unused]] const char *StrError(int result, const char *buffer)
{
    return result == 0 ? buffer : "";
}
[[maybe_unused]] const char *StrError(const char *text, const char *)
{
    return text;
}

// Waits up to `wait` microseconds (kForever: no limit) for `events`; the poll result, or -1 on a hard error.
int WaitFor(int fd, short events, std::int64_t wait, short &revents)
{
    pollfd p = {fd, events, 0};
    int timeout = wait == kForever ? -1 : static_cast<int>((wait + 999) / 1000);
    int rc = poll(&p, 1, timeout);
    revents = p.revents;
    return rc;
}

std::uint32_t TakeQueued(SerialPort &port, std::uint8_t *bytes, std::uint32_t count)
{
    std::uint32_t n = port.tail - port.head;
    if (n > count)
        n = count;
    std::memcpy(bytes, port.queue + port.head, n);
    port.head += n;
    if (port.head == port.tail)
        port.head = port.tail = 0;
    return n;
}

enum class Fill { Some, Nothing, HungUp };

// Waits up to `wait` microseconds for bytes, then takes whatever has arrived into the empty queue with one read().
// Nothing: the wait ended (or a signal cut it short) with none. A read of 0 after readiness, EIO, ENXIO, POLLHUP
// or a failed poll is a hang-up, never a time-out.
Fill WaitAndFill(SerialPort &port, std::int64_t wait)
{
    short revents = 0;
    int rc = WaitFor(port.fd, POLLIN, wait, revents);
    if (rc < 0)
        return errno == EINTR ? Fill::Nothing : Fill::HungUp;
    if (rc == 0)
        return Fill::Nothing;
    if ((revents & POLLNVAL) != 0)
        return Fill::HungUp;
    ssize_t n = read(port.fd, port.queue, kReceiveQueueSize);
    if (n > 0) {
        port.head = 0;
        port.tail = static_cast<std::uint32_t>(n);
        return Fill::Some;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR) || (revents & (POLLHUP | POLLERR)) != 0)
        return Fill::HungUp;
    return Fill::Nothing;
}

struct BaudEntry {
    std::uint32_t rate;
    speed_t code;
};

constexpr BaudEntry kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},       {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},     {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},   {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},
#ifdef B460800
    {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600}, {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
#endif
};

const BaudEntry *FindStandardRate(std::uint32_t rate)
{
    for (const BaudEntry &entry : kStandardRates)
        if (entry.rate == rate)
            return &entry;
    return nullptr;
}

// Drivers round rates silently; a rate read back more than 2% away from the one asked for is refused.
bool RateAccepted(std::uint32_t asked, std::uint32_t readBack)
{
    std::uint64_t difference = asked > readBack ? asked - readBack : readBack - asked;
    return difference * 50 <= asked;
}

}  // namespace

bool PortOpen(SerialPort &port, const char *name)
{
    port = SerialPort{};
    int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        port.openError = errno;
        return false;
    }
    // The nearest POSIX gets to an exclusive open: flock stops every program that takes the lock too, root
    // included; TIOCEXCL stops any other non-root opener.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL)) {
        port.openError = errno == EWOULDBLOCK ? EBUSY : errno;  // the lock is another program's
        close(fd);
        return false;
    }
    port.fd = fd;
    return true;
}

void PortOpenErrorText(const SerialPort &port, char *text, std::uint32_t size)
{
    char buffer[128] = "";
    const char *words = StrError(strerror_r(port.openError, buffer, sizeof buffer), buffer);
    std::uint32_t n = 0;
    for (; words[n] != '\0' && n + 1 < size; ++n)
        text[n] = words[n];
    text[n] = '\0';
}

bool PortIsOpen(const SerialPort &port)
{
    return port.fd >= 0;
}

bool PortGetSettings(SerialPort &port, PortSettings &settings)
{
    if (!PortIsOpen(port) || tcgetattr(port.fd, &settings.line) != 0)
        return false;
    settings.baud = 0;
    return true;
}

void PortConfigureLine(PortSettings &settings, std::uint32_t baud)
{
    termios &t = settings.line;
    // Raw: no echo, no line editing, no signals, no CR/LF mapping, no XON/XOFF (0x11 is the length byte of
    // every block read), no parity marking. Hardware flow control stays as the port reported it.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                        IXANY | INPCK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    // The waiting is ours, on a non-blocking descriptor: VTIME has 0.1 s steps and no total limit.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    settings.baud = baud;
}

bool PortSetSettings(SerialPort &port, PortSettings &settings)
{
    // A rate of 0 would hang up the line.
    if (!PortIsOpen(port) || settings.baud == 0)
        return false;
    const BaudEntry *standard = FindStandardRate(settings.baud);
    if (standard != nullptr) {
        cfsetispeed(&settings.line, standard->code);
        cfsetospeed(&settings.line, standard->code);
    }
    if (tcsetattr(port.fd, TCSANOW, &settings.line) != 0)
        return false;
    if (standard == nullptr)
        return SetCustomBaud(port.fd, settings.baud) && RateAccepted(settings.baud, ReadBackBaud(port.fd));
    termios applied;
    return tcgetattr(port.fd, &applied) == 0 && cfgetospeed(&applied) == standard->code;
}

// POSIX has no driver queue sizes to set: the kernel sizes a tty's buffers itself, and the receive queue of our
// own is the SetupComm size already.
bool PortSetQueues(SerialPort &port, std::uint32_t, std::uint32_t)
{
    return PortIsOpen(port);
}

bool PortGetTimeouts(SerialPort &port, PortTimeouts &timeouts)
{
    if (!PortIsOpen(port))
        return false;
    timeouts = port.timeouts;
    return true;
}

bool PortSetTimeouts(SerialPort &port, const PortTimeouts &timeouts)
{
    if (!PortIsOpen(port))
        return false;
    port.timeouts = timeouts;
    return true;
}

void PortPurge(SerialPort &port)
{
    if (!PortIsOpen(port))
        return;
    tcflush(port.fd, TCIOFLUSH);
    port.head = port.tail = 0;
}

bool PortWrite(SerialPort &port, const std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred)
{
    transferred = 0;
    if (!PortIsOpen(port))
        return false;
    const PortTimeouts &t = port.timeouts;
    const bool hasTotal = t.writeTotalMultiplier != 0 || t.writeTotalConstant != 0;
    const std::int64_t deadline =
        NowMicroseconds() +
        (static_cast<std::int64_t>(t.writeTotalMultiplier) * count + t.writeTotalConstant) * 1000;
    while (transferred < count) {
        ssize_t n = write(port.fd, bytes + transferred, count - transferred);
        if (n > 0) {
            transferred += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        std::int64_t wait = hasTotal ? deadline - NowMicroseconds() : kForever;
        if (wait <= 0)
            return true;  // timed out: the caller sees the short count
        short revents = 0;
        int rc = WaitFor(port.fd, POLLOUT, wait, revents);
        if (rc < 0 && errno != EINTR)
            return false;
        if (rc > 0 && (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return false;
    }
    return true;
}

namespace {

// PortRead ending at `capUs` (NowMicroseconds time) at the latest.
bool ReadUntil(SerialPort &port, std::uint8_t *bytes, std::uint32_t count, std::int64_t capUs,
               std::uint32_t &transferred)
{
    transferred = 0;
    if (!PortIsOpen(port))
        return false;
    transferred = TakeQueued(port, bytes, count);
    if (transferred == count)
        return true;

    const PortTimeouts &t = port.timeouts;
    const bool hasTotal = t.readTotalMultiplier != 0 || t.readTotalConstant != 0;
    const std::int64_t interval = static_cast<std::int64_t>(t.readInterval) * 1000;
    std::int64_t now = NowMicroseconds();
    std::int64_t deadline =
        now + (static_cast<std::int64_t>(t.readTotalMultiplier) * count + t.readTotalConstant) * 1000;
    if (!hasTotal || capUs < deadline)
        deadline = capUs;
    // The gap timer starts only once a byte is in.
    std::int64_t lastByte = transferred > 0 ? now : -1;
    for (;;) {
        std::int64_t wait = deadline == kForever ? kForever : deadline - now;
        if (lastByte >= 0 && interval > 0 && lastByte + interval - now < wait)
            wait = lastByte + interval - now;
        if (wait <= 0)
            return true;  // timed out with what is in
        const Fill fill = WaitAndFill(port, wait);
        now = NowMicroseconds();  // the deadline stands; only the wait is recomputed
        if (fill == Fill::HungUp)
            return false;
        if (fill == Fill::Some) {
            transferred += TakeQueued(port, bytes + transferred, count - transferred);
            if (transferred == count)
                return true;
            lastByte = now;
        }
    }
}

}  // namespace

bool PortRead(SerialPort &port, std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred)
{
    return ReadUntil(port, bytes, count, kForever, transferred);
}

bool PortReadBy(SerialPort &port, std::uint8_t *bytes, std::uint32_t count, std::uint64_t deadlineMs,
                std::uint32_t &transferred)
{
    const std::int64_t cap = deadlineMs >= static_cast<std::uint64_t>(kForever / 1000)
                                 ? kForever
                                 : static_cast<std::int64_t>(deadlineMs) * 1000;
    return ReadUntil(port, bytes, count, cap, transferred);
}

bool PortReadAvailable(SerialPort &port, std::uint8_t *bytes, std::uint32_t count, std::uint32_t waitMs,
                       std::uint32_t &transferred)
{
    transferred = 0;
    if (!PortIsOpen(port))
        return false;
    transferred = TakeQueued(port, bytes, count);
    if (transferred > 0)
        return true;
    const std::int64_t deadline = NowMicroseconds() + static_cast<std::int64_t>(waitMs) * 1000;
    for (;;) {
        const std::int64_t wait = deadline - NowMicroseconds();
        if (wait <= 0)
            return true;
        const Fill fill = WaitAndFill(port, wait);
        if (fill == Fill::HungUp)
            return false;
        if (fill == Fill::Some) {
            transferred = TakeQueued(port, bytes, count);
            return true;
        }
    }
}

bool PortClose(SerialPort &port)
{
    if (!PortIsOpen(port))
        return false;
    const int fd = port.fd;
    port = SerialPort{};
    ioctl(fd, TIOCNXCL);
    return close(fd) == 0;
}

void PortForget(SerialPort &port)
{
    if (PortIsOpen(port))
        close(port.fd);
    port = SerialPort{};
}

std::uint64_t PortClockMs()
{
    return static_cast<std::uint64_t>(NowMicroseconds() / 1000);
}

}  // namespace quelt
