// The USB packet library on POSIX: libeasyd12.so, found by the loader's normal search at the first USB exchange.
#include <dlfcn.h>

#include "link/packet.h"

namespace quelt {

bool LoadPacketLibrary(PacketLibrary &library)
{
    void *handle = dlopen("libeasyd12.so", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return false;
    auto write = reinterpret_cast<decltype(library.write)>(dlsym(handle, "EASYD12_WritePacket"));
    auto read = reinterpret_cast<decltype(library.read)>(dlsym(handle, "EASYD12_ReadPacket"));
    if (write == nullptr || read == nullptr) {
        dlclose(handle);
        return false;
    }
    library = {write, read};
    return true;
}

}  // namespace quelt
