// The exchange over a byte stream, the same for a serial port and a network port: settle the line if the last
// exchange failed, purge, one write of the whole frame, then the hunt for a start byte and the reads of address,
// length, payload and check. `Port` is SerialPort or NetPort, each with the operations of serial_port.h.
#pragma once

#include "link/exchange_paths.h"
#include "quelt.h"

namespace quelt {
namespace stream {

template <class Port> bool ReadByte(Port &port, std::uint8_t &byte)
{
    std::uint32_t read = 0;
    return PortRead(port, &byte, 1, read) && read == 1;
}

// Reads and discards until the line has been quiet for the gap since the failure (or the open) or since the
// last byte discarded, whichever is later, and for no longer than the cap: a line that streams must not hold the
// call. Time the caller spent since the failure counts towards the quiet.
template <class Port> void SettleLine(CommLink &link, Port &port)
{
    const Settling settling = link.settling;
    link.settling.pending = false;
    const std::uint64_t cap = PortClockMs() + settling.capMs;
    std::uint64_t quietUntil = settling.sinceMs + settling.gapMs;
    for (;;) {
        const std::uint64_t now = PortClockMs();
        const std::uint64_t until = quietUntil < cap ? quietUntil : cap;
        if (now >= until)
            return;
        std::uint8_t discarded[64];
        std::uint32_t count = 0;
        if (!PortReadAvailable(port, discarded, sizeof discarded, static_cast<std::uint32_t>(until - now), count))
            return;  // a hung-up line: the exchange reports it
        if (count > 0)
            quietUntil = PortClockMs() + settling.gapMs;
    }
}

}  // namespace stream

template <class Port>
int ExchangeStream(CommLink &link, Port &port, ExchangeArea &area, std::uint32_t frameSize, ReceivedFrame &reply)
{
    if (link.settling.pending)
        stream::SettleLine(link, port);
    PortPurge(port);
    if (link.trace.on())
        TraceSent(link.trace, area.bytes, frameSize);
    std::uint32_t written = 0;
    if (!PortWrite(port, area.bytes, frameSize, written) || written < frameSize)
        return ERR_COMM;

    // The hunt is bounded by the receive time-out: a line that streams noise or empty frames fails the call
    // instead of holding it for ever.
    const std::uint64_t huntStart = PortClockMs();
    const std::uint32_t huntLimit = link.timeouts.readTotalConstant;
    auto huntExpired = [huntStart, huntLimit] { return PortClockMs() - huntStart >= huntLimit; };
    for (;;) {
        std::uint8_t byte = 0;
        if (!stream::ReadByte(port, byte))
            return ERR_COMM;
        if (!IsResponseStart(byte)) {
            if (huntExpired())
                return ERR_COMM;
            continue;
        }
        reply.start = byte;
        if (!stream::ReadByte(port, reply.address) || !stream::ReadByte(port, reply.length))
            return ERR_COMM;
        if (reply.length == 0) {
            // An empty frame is skipped; the hunt goes on with the very next byte, its check byte included.
            if (huntExpired())
                return ERR_COMM;
            continue;
        }
        const std::uint32_t rest = reply.length + 1u;  // payload and check byte
        std::uint32_t read = 0;
        if (!PortRead(port, area.bytes, rest, read) || read < rest)
            return ERR_COMM;
        return STATUS_OK;
    }
}

}  // namespace quelt
