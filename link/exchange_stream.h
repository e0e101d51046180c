// The exchange over a byte stream, the same for a serial port and a network port: resynchronise if the last
// exchange failed or the port is new, purge, one write of the whole frame, then the hunt for a start byte and the
// reads of address, length, payload and check, all within one deadline. `Port` is SerialPort or NetPort, each
// with the operations of serial_port.h.
#pragma once

#include "link/exchange_paths.h"
#include "quelt.h"

namespace quelt {

// The request that resynchronises a line: a command code no call of the library sends otherwise, to which the
// reader answers with its unknown-command status alone. The reader answers requests in order, so once that reply
// is in, whatever an earlier request still had on the way has come before it and gone.
constexpr std::uint8_t kResyncCommand = 0x7E;
constexpr std::uint8_t kResyncReplyStatus = 0x07;  // the reader's unknown-command status

namespace stream {

// One deadline for a whole reply, counted from the request: the receive time-out, plus the per-byte part of the
// Win32 rule for the bytes the reply is known to hold. No total time-out (both parts 0) means no deadline.
class ReplyDeadline {
public:
    explicit ReplyDeadline(const PortTimeouts &t)
        : perByte_(t.readTotalMultiplier), none_(t.readTotalMultiplier == 0 && t.readTotalConstant == 0),
          at_(PortClockMs() + t.readTotalConstant + 3ull * t.readTotalMultiplier)
    {
    }
    void Add(std::uint32_t bytes) { at_ += static_cast<std::uint64_t>(perByte_) * bytes; }
    std::uint64_t at() const { return none_ ? ~0ull : at_; }
    bool passed() const { return !none_ && PortClockMs() >= at_; }

private:
    std::uint32_t perByte_;
    bool none_;
    std::uint64_t at_;
};

// None with the byte; NoReply when none came by the deadline; PortFailed when the port failed (hung up, went
// away).
template <class Port> ExchangeFault ReadByte(Port &port, std::uint8_t &byte, const ReplyDeadline &deadline)
{
    std::uint32_t read = 0;
    if (!PortReadBy(port, &byte, 1, deadline.at(), read))
        return ExchangeFault::PortFailed;
    return read == 1 ? ExchangeFault::None : ExchangeFault::NoReply;
}

// Reads the next frame that has a non-zero length into `area`: bytes other than a start byte and empty frames are
// skipped (an empty frame's check byte may start the next one). None with the frame's payload and check byte in
// `area` (not yet verified); otherwise how it ended short of one: the deadline passed first (NoReply, NoFrame when
// only other bytes came, CutShort when a frame stopped short) or the line failed (PortFailed).
template <class Port>
ExchangeFault ReadFrame(Port &port, ReplyDeadline &deadline, std::uint8_t *area, ReceivedFrame &reply)
{
    bool skipped = false;  // bytes that began no frame
    for (;;) {
        std::uint8_t byte = 0;
        const ExchangeFault got = ReadByte(port, byte, deadline);
        if (got != ExchangeFault::None)
            return got == ExchangeFault::NoReply && skipped ? ExchangeFault::NoFrame : got;
        if (!IsResponseStart(byte)) {
            skipped = true;
            if (deadline.passed())
                return ExchangeFault::NoFrame;
            continue;
        }
        reply.start = byte;
        ExchangeFault cut = ReadByte(port, reply.address, deadline);
        if (cut == ExchangeFault::None)
            cut = ReadByte(port, reply.length, deadline);
        if (cut != ExchangeFault::None)
            return cut == ExchangeFault::NoReply ? ExchangeFault::CutShort : cut;
        if (reply.length == 0) {
            skipped = true;
            if (deadline.passed())
                return ExchangeFault::NoFrame;
            continue;
        }
        const std::uint32_t rest = reply.length + 1u;  // payload and check byte
        deadline.Add(rest);
        std::uint32_t read = 0;
        if (!PortReadBy(port, area, rest, deadline.at(), read))
            return ExchangeFault::PortFailed;
        if (read < rest)
            return ExchangeFault::CutShort;
        return ExchangeFault::None;
    }
}

inline bool IsResyncReply(const ReceivedFrame &reply, const std::uint8_t *area)
{
    return reply.length == 1 && area[0] == kResyncReplyStatus && VerifyFrame(reply.address, 1, area, area[1]);
}

// Reads and discards until the line has been quiet for `gap` since `sinceMs` or since the last byte discarded,
// whichever is later, and for at most `capMs`: a line that streams must not hold the call.
template <class Port> void WaitForQuiet(Port &port, std::uint64_t sinceMs, std::uint32_t gap, std::uint32_t capMs)
{
    const std::uint64_t cap = PortClockMs() + capMs;
    std::uint64_t quietUntil = sinceMs + gap;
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
            quietUntil = PortClockMs() + gap;
    }
}

// Sends the resynchronising request to `address` and discards everything until its reply: late replies to
// earlier requests, noise, frames of any kind. The trace shows the request and its answer as an exchange of
// their own (the answer with status 0, or none with ERR_COMM), not the frames discarded before it. Bounded by the
// receive time-out; ERR_COMM, and the line is still not known to be in step, when the reply does not come within
// it.
template <class Port> int Resynchronise(CommLink &link, Port &port, std::uint8_t address)
{
    std::uint8_t frame[kFrameOverhead + 1];
    const std::uint8_t command = kResyncCommand;
    const std::uint32_t size = static_cast<std::uint32_t>(BuildFrame(FRAME_STX, address, &command, 1, frame));
    std::uint8_t area[kMaxPayload + 1];
    ReceivedFrame reply = {0, 0, 0};
    // Why it failed, for the failure's text: the write, the port, or no answer in time.
    const ExchangeFault fault = [&] {
        PortPurge(port);
        if (link.trace.on())
            TraceSent(link.trace, frame, size);
        std::uint32_t written = 0;
        if (!PortWrite(port, frame, size, written) || written < size)
            return ExchangeFault::WriteFailed;
        ReplyDeadline deadline(link.timeouts);
        for (;;) {
            reply = ReceivedFrame{0, 0, 0};
            const ExchangeFault got = ReadFrame(port, deadline, area, reply);
            if (got == ExchangeFault::PortFailed)
                return got;
            if (got != ExchangeFault::None)
                return ExchangeFault::NoResyncAnswer;
            // A frame that checks is taken whole, so the bytes inside another reply's data are never read as one.
            if (IsResyncReply(reply, area))
                return ExchangeFault::None;
            if (deadline.passed())
                return ExchangeFault::NoResyncAnswer;
        }
    }();
    const int result = fault == ExchangeFault::None ? STATUS_OK : ERR_COMM;
    if (link.trace.on())
        TraceReceived(link.trace, result == STATUS_OK ? &reply : nullptr, area, result);
    link.exchangeFault = fault;
    return result;
}

}  // namespace stream

template <class Port>
int ExchangeStream(CommLink &link, Port &port, ExchangeArea &area, std::uint32_t frameSize, ReceivedFrame &reply)
{
    if (link.openSettling.pending) {
        // A port just opened may still carry the tail of a reply meant for an earlier user of the line.
        const Settling s = link.openSettling;
        link.openSettling.pending = false;
        stream::WaitForQuiet(port, s.sinceMs, s.gapMs, s.capMs);
    }
    // Answers to resynchronisations that went unanswered may still come: one of them can be taken for this one's,
    // and this one's then arrives as if it answered the request. As many such frames are passed over here.
    std::uint32_t passOver = 0;
    if (link.resyncPending) {
        const std::uint32_t t = link.timeouts.readTotalConstant;
        if (link.resyncsUnanswered > 0)
            stream::WaitForQuiet(port, link.resyncFailedMs, t, 2 * t);
        if (stream::Resynchronise(link, port, area.bytes[1]) != STATUS_OK) {
            ++link.resyncsUnanswered;
            link.resyncFailedMs = PortClockMs();
            return ERR_COMM;  // link.exchangeFault says why
        }
        link.resyncPending = false;
        passOver = link.resyncsUnanswered;
        link.resyncsUnanswered = 0;
    }
    PortPurge(port);
    if (link.trace.on())
        TraceSent(link.trace, area.bytes, frameSize);
    std::uint32_t written = 0;
    if (!PortWrite(port, area.bytes, frameSize, written) || written < frameSize) {
        link.exchangeFault = ExchangeFault::WriteFailed;
        return ERR_COMM;
    }
    // The whole reply within one deadline from the request: a reply that dribbles in, or a line that streams
    // noise or empty frames, fails the call instead of holding it for ever. How it ends short of a reply is kept
    // for the failure's text (NoteExchangeOutcome).
    stream::ReplyDeadline deadline(link.timeouts);
    for (;;) {
        const ExchangeFault fault = stream::ReadFrame(port, deadline, area.bytes, reply);
        if (fault != ExchangeFault::None) {
            link.exchangeFault = fault;
            return ERR_COMM;
        }
        if (passOver == 0 || !stream::IsResyncReply(reply, area.bytes))
            return STATUS_OK;
        --passOver;
    }
}

}  // namespace quelt
