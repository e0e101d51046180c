// The one process-wide reader link: which path exchanges take, and the serial port with its settings.
#pragma once

#include <cstdint>

#include "serial_port.h"

namespace quelt {

enum class LinkMode : std::uint32_t { Serial = 0, Usb = 1 };

struct CommLinkRecord {
    LinkMode mode;
    PortHandle port;             // kNullPort when no port is open; never a closed handle
    PortSettings portSettings;   // as read back from the port, then modified
    PortTimeouts timeouts;       // as last read or written
    std::uint32_t bytesWritten;  // by the last serial write
    std::uint32_t bytesRead;     // by the last serial read
};

extern CommLinkRecord CommLink;

}  // namespace quelt
