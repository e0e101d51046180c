// The USB exchange through the packet library: the frame out in 64-byte pieces, then a header packet, the
// payload in 64-byte packets at fixed offsets, and the check byte as a packet of its own. No hunting here.
#include "link/exchange_paths.h"
#include "link/packet.h"
#include "quelt.h"

namespace quelt {
namespace {

constexpr std::uint32_t kPacketSize = 64;
constexpr int kHeaderAttempts = 3;

bool ReadHeader(ExchangeArea &area)
{
    for (int attempt = 0; attempt < kHeaderAttempts; ++attempt)
        if (PacketRead(area.bytes, kPacketSize) == 0)
            return true;
    return false;
}

}  // namespace

int ExchangeUsb(const LinkTrace &trace, ExchangeArea &area, std::uint32_t frameSize, ReceivedFrame &reply)
{
    // One packet library serves the process: exchanges of all USB links take turns on it.
    PacketChannelGuard channel;
    if (trace.on())
        TraceSent(trace, area.bytes, frameSize);
    std::uint32_t sent = 0;
    while (frameSize - sent > kPacketSize) {
        PacketWrite(area.bytes + sent, kPacketSize);
        sent += kPacketSize;
    }
    PacketWrite(area.bytes + sent, frameSize - sent);
    // The packet read reports no length: a packet shorter than asked must not leave the request frame or stale
    // bytes in the area to be read as the reply.
    for (std::uint8_t &byte : area.bytes)
        byte = 0;

    if (!ReadHeader(area))
        return ERR_COMM;
    if (!IsResponseStart(area.bytes[0]))
        return ERR_FRAME;
    reply.start = area.bytes[0];
    reply.address = area.bytes[1];
    reply.length = area.bytes[2];
    if (reply.length == 0)
        return ERR_FRAME;
    // Each payload packet lands at its fixed offset; the last may hold fewer than 64 bytes. The area holds
    // 256 bytes past any offset used here, so a packet library that fills all 64 stays inside it.
    for (std::uint32_t offset = 0; offset < reply.length; offset += kPacketSize)
        if (PacketRead(area.bytes + offset, kPacketSize) != 0)
            return ERR_COMM;
    if (PacketRead(area.bytes + reply.length, 1) != 0)
        return ERR_COMM;
    return STATUS_OK;
}

}  // namespace quelt
