// The USB packet library on POSIX: libeasyd12.so, found by the loader's normal search at the first USB exchange.
#include <dlfcn.h>

#include "packet.h"

namespace quelt {
namespace {

using WritePacketFn = int (*)(const unsigned char *, unsigned int);
using ReadPacketFn = int (*)(unsigned char *, unsigned int);

struct PacketLibrary {
    WritePacketFn write;
    ReadPacketFn read;
};

PacketLibrary gPackets = {nullptr, nullptr};

// Loaded once and kept; while it cannot be loaded, every call tries again.
bool LoadPacketLibrary()
{
    if (gPackets.write != nullptr && gPackets.read != nullptr)
        return true;
    void *library = dlopen("libeasyd12.so", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return false;
    auto write = reinterpret_cast<WritePacketFn>(dlsym(library, "EASYD12_WritePacket"));
    auto read = reinterpret_cast<ReadPacketFn>(dlsym(library, "EASYD12_ReadPacket"));
    if (write == nullptr || read == nullptr) {
        dlclose(library);
        return false;
    }
    gPackets = {write, read};
    return true;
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
