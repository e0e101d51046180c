// The exchange over a byte stream, the same for a serial port and a network port: settle the line if the last
// exchange failed, purge, one write of the whole frame, then the hunt for a start byte and the reads of address,
// length, payload and check. `Port` is SerialPort or NetPort, each with the operations of serial_port.h.
#pragma once

#include "link/exchange_paths.h"
#include "quelt.h"

namespace quelt {
namespace stream {

// None with the byte; NoReply when none came in time; PortFailed when the port failed (hung up, went away).
template <class Port> ExchangeFault ReadByte(Port &port, std::uint8_t &byte)
{
    std::uint32_t read = 0;
    if (!PortRead(port, &byte, 1, read))
        return ExchangeFault::PortFailed;
    return read == 1 ? ExchangeFault::None : ExchangeFault::NoReply;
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
    // How it ends short of a reply, for the failure's text (NoteExchangeOutcome).
    auto fail = [&link](ExchangeFault fault) {
        link.exchangeFault = fault;
        return ERR_COMM;
    };
    if (link.settling.pending)
        stream::SettleLine(link, port);
    PortPurge(port);
    if (link.trace.on())
        TraceSent(link.trace, area.bytes, frameSize);
    std::uint32_t written = 0;
    if (!PortWrite(port, area.bytes, frameSize, written) || written < frameSize)
        return fail(ExchangeFault::WriteFailed);

    // The hunt is bounded by the receive time-out: a line that streams noise or empty frames fails the call
    // instead of holding it for ever.
    const std::uint64_t huntStart = PortClockMs();
    const std::uint32_t huntLimit = link.timeouts.readTotalConstant;
    auto huntExpired = [huntStart, huntLimit] { return PortClockMs() - huntStart >= huntLimit; };
    bool skipped = false;  // bytes that began no frame
    for (;;) {
        std::uint8_t byte = 0;
        const ExchangeFault got = stream::ReadByte(port, byte);
        if (got != ExchangeFault::None)
            return fail(got == ExchangeFault::NoReply && skipped ? ExchangeFault::NoFrame : got);
        if (!IsResponseStart(byte)) {
            skipped = true;
            if (huntExpired())
                return fail(ExchangeFault::NoFrame);
            continue;
        }
        reply.start = byte;
        ExchangeFault cut = stream::ReadByte(port, reply.address);
        if (cut == ExchangeFault::None)
            cut = stream::ReadByte(port, reply.length);
        if (cut != ExchangeFault::None)
            return fail(cut == ExchangeFault::NoReply ? ExchangeFault::CutShort : cut);
        if (reply.length == 0) {
            // An empty frame is skipped; the hunt goes on with the very next byte, its check byte included.
            skipped = true;
            if (huntExpired())
                return fail(ExchangeFault::NoFrame);
            continue;
        }
        const std::uint32_t rest = reply.length + 1u;  // payload and check byte
        std::uint32_t read = 0;
        if (!PortRead(port, area.bytes, rest, read))
            return fail(ExchangeFault::PortFailed);
        if (read < rest)
            return fail(ExchangeFault::CutShort);
        return STATUS_OK;
    }
}

}  // namespace quelt
