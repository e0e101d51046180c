/*
 * Does serial exchanges with bare system calls, in variants that differ in whether old bytes are
 * flushed first, whether poll guards the reads, and how much one read may take. OpenRawLine
 * prepares the descriptor, which the caller then owns. Each exchange sends its frame through
 * WriteAll and gathers exactly replySize bytes. The result is only true or false, and after a
 * failure the reply buffer may be partly filled.
 */
#include "bench/plain_exchange.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace quelt::bench {
namespace {

speed_t SpeedCode(unsigned baud)
{
    switch (baud) {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    // Any rate not listed above also becomes 115200.
    default:
        return B115200;
    }
}

// Poll, then read at most `chunk` bytes, until the whole reply is in.
bool PolledReads(int fd, std::uint8_t *reply, std::size_t replySize, int timeoutMs, std::size_t chunk)
{
    // The timeout applies to each wait, not to the whole reply, so a reply that trickles in can
    // take longer than timeoutMs.
    for (std::size_t have = 0; have < replySize;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return false;
        // With a 5-byte reply, a chunk of 1 takes five rounds of poll and read; a chunk of 5 needs
        // one if everything has arrived.
        std::size_t want = replySize - have < chunk ? replySize - have : chunk;
        ssize_t n = read(fd, reply + have, want);
        if (n > 0)
            have += static_cast<std::size_t>(n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
    }
    return true;
}

}  // namespace

bool WriteAll(int fd, const std::uint8_t *bytes, std::size_t count)
{
    while (count > 0) {
        ssize_t n = write(fd, bytes, count);
        // A full output queue on a non-blocking descriptor. The result of poll isn't needed, as
        // the write is simply tried again.
        if (n < 0 && errno == EAGAIN) {
            pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

int OpenRawLine(const char *path, unsigned baud, bool nonBlocking)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0));
    if (fd < 0)
        return -1;
    termios t;
    if (tcgetattr(fd, &t) != 0) {
        close(fd);
        return -1;
    }
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // A blocking read returns as soon as one byte is there, with no timer, which is why
    // PlainExchange has to loop.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, SpeedCode(baud));
    cfsetospeed(&t, SpeedCode(baud));
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool PlainExchange(int fd, const std::uint8_t *frame, std::size_t frameSize, std::uint8_t *reply,
                   std::size_t replySize)
{
    if (!WriteAll(fd, frame, frameSize))
        return false;
    std::size_t have = 0;
    while (have < replySize) {
        // Has no timeout: on a blocking descriptor a missing reply waits without end, and on a
        // non-blocking one EAGAIN counts as failure.
        ssize_t n = read(fd, reply + have, replySize - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        have += static_cast<std::size_t>(n);
    }
    return true;
}

bool PurgedExchange(int fd, const std::uint8_t *frame, std::size_t frameSize, std::uint8_t *reply,
                    std::size_t replySize)
{
    // Must come before the write; afterwards it could throw away the request or its reply.
    tcflush(fd, TCIOFLUSH);
    return PlainExchange(fd, frame, frameSize, reply, replySize);
}

bool PolledExchange(int fd, const std::uint8_t *frame, std::size_t frameSize, std::uint8_t *reply,
                    std::size_t replySize, int timeoutMs)
{
    return WriteAll(fd, frame, frameSize) && PolledReads(fd, reply, replySize, timeoutMs, replySize);
}

bool PurgedPolledExchange(int fd, const std::uint8_t *frame, std::size_t frameSize, std::uint8_t *reply,
                          std::size_t replySize, int timeoutMs)
{
    tcflush(fd, TCIOFLUSH);
    return PolledExchange(fd, frame, frameSize, reply, replySize, timeoutMs);
}

bool NaiveExchange(int fd, const std::uint8_t *frame, std::size_t frameSize, std::uint8_t *reply,
                   std::size_t replySize, int timeoutMs)
{
    // The chunk of 1 makes this one poll and one read for every reply byte.
    return WriteAll(fd, frame, frameSize) && PolledReads(fd, reply, replySize, timeoutMs, 1);
}

}  // namespace quelt::bench
