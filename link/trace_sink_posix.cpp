// The trace's lines on POSIX: a descriptor of its own for a file, or descriptor 2.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link/trace_sink.h"

namespace quelt {
namespace {

void WriteAll(int fd, const char *bytes, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;  // a trace that cannot be written is lost, never the exchange
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
}

}  // namespace

bool TraceSinkOpen(TraceSink &sink, const char *where)
{
    if (std::strcmp(where, "stderr") == 0) {
        sink = {STDERR_FILENO, false};
        return true;
    }
    const int fd = open(where, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return false;
    sink = {fd, true};
    return true;
}

void TraceSinkWrite(const TraceSink &sink, const char *line, std::size_t length)
{
    if (sink.open())
        WriteAll(static_cast<int>(sink.handle), line, length);
}

void TraceSinkClose(TraceSink &sink)
{
    if (sink.owned)
        close(static_cast<int>(sink.handle));
    sink = TraceSink{};
}

void TraceSinkComplain(const char *line, std::size_t length)
{
    WriteAll(STDERR_FILENO, line, length);
}

}  // namespace quelt
