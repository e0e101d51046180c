// The ways a link reaches its reader, one table entry each, chosen at open from the port name: the serial port
// (serial_posix.cpp or serial_win32.cpp), the USB packet channel, raw TCP and RFC 2217 over TCP. Above the table
// the link and the exchange do not know which one they drive.
#pragma once

#include <cstdint>

#include "link/exchange_paths.h"

namespace quelt {

struct Transport {
    // Byte streams (serial, network) carry the receive time-outs and resynchronise after a failed exchange and
    // on a port just opened; the packet channel does neither.
    bool stream;
    // ERR_PORT or STATUS_OK, the port opened with the time-outs `link.timeouts` holds on entry. A failure after
    // the port was opened may leave it open: LinkOpen closes it.
    int (*open)(CommLink &link, const char *name, std::uint32_t baud);
    bool (*setRecvTimeout)(CommLink &link, std::uint32_t milliseconds);
    int (*exchange)(CommLink &link, ExchangeArea &area, std::uint32_t frameSize, ReceivedFrame &reply);
    bool (*isOpen)(const CommLink &link);
    // Closes and forgets the port whatever the close returned; false when it was not open or the close failed.
    bool (*close)(CommLink &link);
    // In a fork() child: forgets the parent's port without touching the device or the connection.
    void (*forget)(CommLink &link);
};

extern const Transport kSerialTransport;  // serial_link.cpp
extern const Transport kUsbTransport;     // usb_link.cpp
extern const Transport kTcpTransport;     // net_link.cpp
extern const Transport kRfc2217Transport;

// Names beginning "USB" or "usb" take the packet channel, tcp://, socket:// and rfc2217:// names the network
// (malformed ones too: their open fails), every other name the serial port.
LinkMode LinkModeForName(const char *name);
const Transport &TransportOf(LinkMode mode);

// A port just opened may still carry the tail of a reply meant for an earlier user of the line, even a 15-block
// read: it settles until it has been quiet 50 ms, for at most twice the longer of that and the longest frame's
// time on the line at `baud`.
Settling SettlingAfterOpen(std::uint32_t baud);

// The time-outs every opened port starts with: a k-byte read gives up after 3000 + k ms, or after a 100 ms gap
// between bytes; a k-byte write after 100 k + 100 ms.
constexpr PortTimeouts kInitialTimeouts = {100, 1, 3000, 100, 100};

}  // namespace quelt
