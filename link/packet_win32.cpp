// The USB packet library on Win32: EASYD12.dll, loaded at the first USB exchange by absolute path from the
// directory of this library, then the application's, then the system directory. Never the current directory
// or PATH: a DLL planted there must not be loaded into the caller's process.
#include <windows.h>

#include "link/packet.h"

namespace quelt {
namespace {

constexpr WORD kWriteOrdinal = 4;
constexpr WORD kReadOrdinal = 2;
constexpr char kLibraryName[] = "EASYD12.dll";

// Each writes a folder, with its trailing backslash, into path and returns its length; 0 if there is none.
using Folder = DWORD (*)(char (&path)[MAX_PATH]);

DWORD FolderOfModule(HMODULE module, char (&path)[MAX_PATH])
{
    DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return 0;  // none, or truncated
    while (length > 0 && path[length - 1] != '\\' && path[length - 1] != '/')
        --length;
    return length;
}

// The module that holds a given address: any address inside quelt.dll names quelt.dll itself, whatever the
// file is called and wherever it was loaded from. The library's own name string is such an address.
DWORD ThisLibraryFolder(char (&path)[MAX_PATH])
{
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            kLibraryName, &self))
        return 0;
    return FolderOfModule(self, path);
}

DWORD ApplicationFolder(char (&path)[MAX_PATH])
{
    return FolderOfModule(nullptr, path);
}

DWORD SystemFolder(char (&path)[MAX_PATH])
{
    DWORD length = GetSystemDirectoryA(path, MAX_PATH);
    if (length == 0 || length + 1 >= MAX_PATH)
        return 0;
    path[length++] = '\\';
    return length;
}

constexpr Folder kSearchOrder[] = {ThisLibraryFolder, ApplicationFolder, SystemFolder};

// "<folder>\EASYD12.dll" into path; false if there is no such folder or the path would be too long.
bool CandidatePath(Folder folder, char (&path)[MAX_PATH])
{
    DWORD length = folder(path);
    if (length == 0)
        return false;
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

}  // namespace

bool LoadPacketLibrary(PacketLibrary &packets)
{
    for (Folder folder : kSearchOrder) {
        char path[MAX_PATH];
        if (!CandidatePath(folder, path))
            continue;
        // An absolute path: the altered search looks for EASYD12's own dependencies beside it.
        HMODULE library = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (library == nullptr)
            continue;
        auto write = ProcByOrdinal<decltype(packets.write)>(library, kWriteOrdinal);
        auto read = ProcByOrdinal<decltype(packets.read)>(library, kReadOrdinal);
        if (write == nullptr || read == nullptr) {
            FreeLibrary(library);
            continue;
        }
        packets = {write, read};
        return true;
    }
    return false;
}

}  // namespace quelt
