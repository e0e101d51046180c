// The link record: which path exchanges take, the serial port with its settings, the line's settling after a
// failure, and the lock that keeps one exchange at a time on it. The MF_ functions use one process-wide link;
// quelt_open hands out others from a fixed pool.
#pragma once

#include <cstdint>

#include "link/link_lock.h"
#include "link/serial_port.h"

namespace quelt {

enum class LinkMode : std::uint32_t { Serial = 0, Usb = 1 };

// A late reply must never be read as the answer to the next request: after a failed exchange, and on a port just
// opened, the next exchange first waits for the line to go quiet.
struct Settling {
    bool pending;
    std::uint64_t sinceMs;  // the failure, or the open; the quiet time counts from here
    std::uint32_t gapMs;    // quiet time that ends the settling
    std::uint32_t capMs;    // the most the settling may hold the next exchange
};

struct CommLink {
    LinkMode mode = LinkMode::Serial;
    SerialPort port;
    PortSettings portSettings = {};  // as read back from the port, then modified
    PortTimeouts timeouts = {};      // as last read or written
    Settling settling = {};
    std::uint32_t forkGeneration = 0;  // the process generation that opened the port (see LinkIsInherited)
    LinkLock lock;
};

// Each takes the link's lock. LinkOpen closes a port still open first; a failure after the open leaves the port
// open and recorded, for LinkClose or the next LinkOpen to close.
int LinkOpen(CommLink &link, const char *port, std::uint32_t baud);
int LinkSetRecvTimeout(CommLink &link, std::uint32_t milliseconds);
int LinkClose(CommLink &link);
// Closes whatever is open, in either mode, and puts the record back in its first state, ready for the pool.
int LinkRetire(CommLink &link);

// A link whose port was opened by the parent of this fork() child: it answers ERR_COMM and never touches the port.
bool LinkIsInherited(const CommLink &link);

// Called by exchanges with the lock held.
void NoteFailedExchange(CommLink &link);

}  // namespace quelt
