// Where QUELT_TRACE's lines go: standard error or a file opened for appending, one write per line. One
// implementation per platform (trace_sink_posix.cpp, trace_sink_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelt {

struct TraceSink {
    std::intptr_t handle = -1;  // a descriptor, or a HANDLE; -1 for none
    bool owned = false;         // a file of ours, closed with the link; standard error is not

    bool open() const { return handle != -1; }
};

// "stderr", or a file created with mode 0600 if missing and appended to. False, with nothing open, when the file
// cannot be opened for writing.
bool TraceSinkOpen(TraceSink &sink, const char *where);
void TraceSinkWrite(const TraceSink &sink, const char *line, std::size_t length);
void TraceSinkClose(TraceSink &sink);
// One line on standard error.
void TraceSinkComplain(const char *line, std::size_t length);

}  // namespace quelt
