// The USB packet library on Win32: EASYD12.dll, loaded at the first USB exchange by absolute path from the
// directory of this library, then the application's, then the system directory. Never the current directory
// or PATH: a DLL planted there must not be loaded into the caller's process.
#include <windows.h>

#include "packet.h"

namespace quelt {
namespace {

using WritePacketFn = int(__stdcall *)(const unsigned char *, unsigned int);
using ReadPacketFn = int(__stdcall *)(unsigned char *, unsigned int);

constexpr WORD kWriteOrdinal = 4;
constexpr WORD kReadOrdinal = 2;
constexpr char kLibraryName[] = "EASYD12.dll";

struct PacketLibrary {
    WritePacketFn write;
    ReadPacketFn read;
};

PacketLibrary gPackets = {nullptr, nullptr};

enum class Place { ThisLibrary, Application, System };
constexpr Place kSearchOrder[] = {Place::ThisLibrary, Place::Application, Place::System};

// Writes "<directory of place>\EASYD12.dll" into path; false if the place cannot be found or the path is too long.
bool CandidatePath(Place place, char (&path)[MAX_PATH])
{
    DWORD length = 0;
    if (place == Place::System) {
        length = GetSystemDirectoryA(path, MAX_PATH);
        if (length == 0 || length >= MAX_PATH)
            return false;
        path[length++] = '\\';
    } else {
        HMODULE module = nullptr;
        if (place == Place::ThisLibrary && !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                               reinterpret_cast<LPCSTR>(&gPackets), &module))
            return false;
        length = GetModuleFileNameA(module, path, MAX_PATH);
        if (length == 0 || length >= MAX_PATH)
            return false;  // none, or truncated
        while (length > 0 && path[length - 1] != '\\' && path[length - 1] != '/')
            --length;
        if (length == 0)
            return false;
    }
    for (const char *p = kLibraryName; *p != '\0'; ++p) {
        if (length + 1 >= MAX_PATH)
            return false;
        path[length++] = *p;
    }
    path[length] = '\0';
    return true;
}

template <typename Fn> Fn ProcByOrdinal(HMODULE library, WORD ordinal)
{
    // Through void(*)(): the one function pointer type that any other converts to without a warning.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(library, MAKEINTRESOURCEA(ordinal))));
}

// Loaded once and kept; while it cannot be loaded, every call tries again.
bool LoadPacketLibrary()
{
    if (gPackets.write != nullptr && gPackets.read != nullptr)
        return true;
    for (Place place : kSearchOrder) {
        char path[MAX_PATH];
        if (!CandidatePath(place, path))
            continue;
        // An absolute path: the altered search looks for EASYD12's own dependencies beside it.
        HMODULE library = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (library == nullptr)
            continue;
        auto write = ProcByOrdinal<WritePacketFn>(library, kWriteOrdinal);
        auto read = ProcByOrdinal<ReadPacketFn>(library, kReadOrdinal);
        if (write == nullptr || read == nullptr) {
            FreeLibrary(library);
            continue;
        }
        gPackets = {write, read};
        return true;
    }
    return false;
}

}  // namespace

void PacketWrite(const std::uint8_t *bytes, std::uint32_t count)
{
    if (LoadPacketLibrary())
        gPackets.write(bytes, count);
}

int PacketRead(std::uint8_t *buffer, std::uint32_t count)
{
    if (!LoadPacketLibrary())
        return -1;
    return gPackets.read(buffer, count);
}

}  // namespace quelt
