// The USB packet library, loaded at the first USB exchange rather than at load time, so that the library works
// on a machine without it (packet_posix.cpp, packet_win32.cpp). A failed load is tried again at the next call.
#pragma once

#include <cstdint>

namespace quelt {

// The packet library speaks to one reader for the whole process: an exchange holds the channel from its first
// packet to its last, so that USB exchanges of different links take turns.
class PacketChannelGuard {
public:
    PacketChannelGuard();
    ~PacketChannelGuard();
    PacketChannelGuard(const PacketChannelGuard &) = delete;
    PacketChannelGuard &operator=(const PacketChannelGuard &) = delete;
};
// In a fork() child: the channel may have been held by a thread that did not come along.
void ResetPacketChannelInChild();

// With the channel held:
// Sends 1 to 64 bytes as one packet; does nothing while the packet library cannot be loaded.
void PacketWrite(const std::uint8_t *bytes, std::uint32_t count);
// Waits for the next packet and places at most `count` bytes of it at `buffer`. 0 on success; non-zero on
// failure, on time-out, and while the packet library cannot be loaded.
int PacketRead(std::uint8_t *buffer, std::uint32_t count);

#if defined(_WIN32)
#define QUELT_PACKET_CALL __stdcall
#else
#define QUELT_PACKET_CALL
#endif

// The packet library's two functions, as the platform's loader found them.
struct PacketLibrary {
    int(QUELT_PACKET_CALL *write)(const unsigned char *bytes, unsigned int count);
    int(QUELT_PACKET_CALL *read)(unsigned char *buffer, unsigned int count);
};

// Finds and loads the packet library by the platform's rules (packet_posix.cpp, packet_win32.cpp); false, with
// nothing kept loaded, while it cannot.
bool LoadPacketLibrary(PacketLibrary &library);

}  // namespace quelt
