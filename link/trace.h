// The wire trace of one link: each frame sent and each reply, with the exchange's status, handed to the caller's
// callback (quelt_set_trace) and written as a line to the file QUELT_TRACE names. Key bytes never leave here:
// they, and the check byte that would give them away, are zeroed in the copy the callback and the line see. With
// neither set, an exchange pays one test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/trace_sink.h"
#include "quelt.h"

namespace quelt {

struct ReceivedFrame {
    std::uint8_t start;  // 0x02, or the 0xA2 some readers send
    std::uint8_t address;
    std::uint8_t length;  // payload bytes, 1 to 255; the check byte follows them in the area
};

constexpr std::size_t kTracePortName = 64;  // longer port names are cut in the trace's lines

struct LinkTrace {
    quelt_trace_callback callback = nullptr;
    void *context = nullptr;
    TraceSink sink;
    std::uint64_t openedMs = 0;
    char port[kTracePortName] = {};
    // Where the secret part of the coming reply starts (a read that returns a sector trailer, whose key B the
    // card shows where the access bits let it): set by each request traced, under the link's lock.
    mutable std::size_t replyHiddenFrom = static_cast<std::size_t>(-1);

    bool on() const { return callback != nullptr || sink.open(); }
};

// At a successful open: notes the time and the port, and opens the file QUELT_TRACE names (once per open; a file
// that cannot be written is said on stderr, and the link works on without it).
void TraceOpened(LinkTrace &trace, const char *port);
// At a close: the file is closed, the callback stays until the link is given back.
void TraceClosed(LinkTrace &trace);
void TraceSent(const LinkTrace &trace, const std::uint8_t *frame, std::size_t size);
// The reply as it came: its header in `reply`, its payload and check byte at `payload`; null when none came whole.
void TraceReceived(const LinkTrace &trace, const ReceivedFrame *reply, const std::uint8_t *payload, int status);

}  // namespace quelt
