// The packet library behind the USB exchange: loaded at the first call and kept; while it cannot be loaded,
// every call tries again, writes go nowhere and reads fail.
#include "link/packet.h"

#include "link/link_lock.h"

namespace quelt {
namespace {

PacketLibrary gPackets = {nullptr, nullptr};
LinkLock gChannel;

bool PacketLibraryLoaded()
{
    return gPackets.read != nullptr || LoadPacketLibrary(gPackets);
}

}  // namespace

PacketChannelGuard::PacketChannelGuard()
{
    gChannel.lock();
}

PacketChannelGuard::~PacketChannelGuard()
{
    gChannel.unlock();
}

void ResetPacketChannelInChild()
{
#if !defined(_WIN32)
    gChannel.resetInChild();
#endif
}

void PacketWrite(const std::uint8_t *bytes, std::uint32_t count)
{
    if (PacketLibraryLoaded())
        gPackets.write(bytes, count);
}

int PacketRead(std::uint8_t *buffer, std::uint32_t count)
{
    return PacketLibraryLoaded() ? gPackets.read(buffer, count) : -1;
}

}  // namespace quelt
