// The trace's lines on Win32: a handle of its own for a file, or the process's standard error handle.
#include <windows.h>

#include <cstring>

#include "link/trace_sink.h"

namespace quelt {
namespace {

HANDLE HandleOf(const TraceSink &sink)
{
    return reinterpret_cast<HANDLE>(sink.handle);
}

void WriteAll(HANDLE handle, const char *bytes, std::size_t length)
{
    DWORD written = 0;
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
        WriteFile(handle, bytes, static_cast<DWORD>(length), &written, nullptr);
}

}  // namespace

bool TraceSinkOpen(TraceSink &sink, const char *where)
{
    if (std::strcmp(where, "stderr") == 0) {
        HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
            return false;
        sink = {reinterpret_cast<std::intptr_t>(handle), false};
        return true;
    }
    // FILE_APPEND_DATA alone: every write lands at the end, also with other processes tracing to the same file.
    HANDLE handle = CreateFileA(where, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    sink = {reinterpret_cast<std::intptr_t>(handle), true};
    return true;
}

void TraceSinkWrite(const TraceSink &sink, const char *line, std::size_t length)
{
    if (sink.open())
        WriteAll(HandleOf(sink), line, length);
}

void TraceSinkClose(TraceSink &sink)
{
    if (sink.owned)
        CloseHandle(HandleOf(sink));
    sink = TraceSink{};
}

void TraceSinkComplain(const char *line, std::size_t length)
{
    WriteAll(GetStdHandle(STD_ERROR_HANDLE), line, length);
}

}  // namespace quelt
