// A link's network port: a TCP connection to a device server, raw or speaking Telnet with the COM port control
// option, behind the same operations as a serial port (reads and writes with the Win32 time-out rules, a purge),
// so the exchange runs on it unchanged. A connection that breaks is closed at once and made again, once, at the
// start of the next exchange (net_link.cpp).
#pragma once

#include <cstdint>

#include "link/link_failure.h"
#include "link/net_name.h"
#include "link/net_socket.h"
#include "link/serial_port.h"
#include "link/telnet_codec.h"
#include "link/telnet_options.h"

namespace quelt {

constexpr std::uint32_t kNetQueueSize = 1024;
constexpr std::uint32_t kComPortCommands = 13;  // SIGNATURE 0 to PURGE-DATA 12

// The server's latest answer to each COM-PORT-OPTION command (bit n of `seen`: command n was answered).
struct ComPortAnswers {
    std::uint32_t seen;
    std::uint32_t baud;
    std::uint8_t value[kComPortCommands];
};

// Why the connection was lost or could not be made, as the link's failure text tells it (net_failure.cpp).
enum class NetFault : std::uint8_t {
    None,
    Socket,         // the socket call's error: resolving, connecting, closed or reset by the server
    SendTimedOut,   // the server took no more data within the write bound
    NoNegotiation,  // RFC 2217: no answer to the COM port option or to the line settings within the bound
    OptionRefused,  // RFC 2217: the server refused the COM port option
    RateRefused,    // RFC 2217: the server confirmed another rate (answers.baud)
    LineRefused,    // RFC 2217: the server confirmed other data bits, parity or stop bits
    Stopped,        // RFC 2217: a close asked the connect to give up before the server had answered
};
// The first data bytes received since the last request (or the connection), kept so that a server that closes
// after a line of text ("Port's device already in use") is quoted.
constexpr std::uint32_t kRecentBytes = 96;

struct NetPort {
    SocketHandle socket = kNoSocket;
    bool open = false;            // from a successful open to the close, connected or not
    bool telnet = false;          // rfc2217:// rather than tcp://
    bool purgeServer = false;     // a PURGE-DATA goes out in front of the next write (RFC 2217)
    bool drained = false;         // emptied by NetNotice, nothing received since
    bool unacknowledged = false;  // received since the last write, which would have carried the acknowledgement
    std::uint32_t baud = 0;
    PortTimeouts timeouts = {};
    NetName name = {};
    const StopFlag *stop = nullptr;  // the link's: a close waiting for it stops a connect in progress
    TelnetDecoder decoder = {};
    TelnetOptions options = {};
    ComPortAnswers answers = {};
    // Data bytes that have arrived (Telnet commands taken out) but not yet been read.
    std::uint32_t head = 0;
    std::uint32_t tail = 0;
    std::uint8_t queue[kNetQueueSize] = {};
    NetFault fault = NetFault::None;  // the latest, until the next exchange or connect starts afresh
    SocketError socketError = {};
    std::uint32_t recentLength = 0;
    std::uint8_t recent[kRecentBytes] = {};
};

// Connecting and setting up the line are bounded together: 3 s, or the receive time-out if that is longer.
constexpr std::uint32_t kConnectBoundMs = 3000;
std::uint32_t NetConnectBoundMs(const NetPort &port);

// Connects to `name` and, over RFC 2217, sets the line to `baud` 8N1 without flow control; false, with nothing
// left open, when it cannot within the connect bound, or when `stop` is set meanwhile (a close is waiting); why is
// added to `failure`. The port keeps what it needs to connect again.
bool NetOpen(NetPort &port, const NetName &name, std::uint32_t baud, const PortTimeouts &timeouts,
             const StopFlag &stop, LinkFailure &failure);
// Connects again after a break, within the connect bound; given up as NetOpen gives up.
bool NetReconnect(NetPort &port);
bool NetConnected(const NetPort &port);
// Drops what has arrived without waiting, so that a connection the server closed meanwhile is noticed (and
// closed) before a request is written to it; the purge that follows has nothing left to do.
void NetNotice(NetPort &port);
// Closes the connection and ends the port's open state; false when it was not open.
bool NetClose(NetPort &port);
// In a fork() child: only this process's copy of the socket goes; the connection stays the parent's.
void NetForget(NetPort &port);

// The serial port's operations, as the exchange uses them (serial_port.h says what each does).
void PortPurge(NetPort &port);
bool PortWrite(NetPort &port, const std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred);
bool PortRead(NetPort &port, std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred);
bool PortReadBy(NetPort &port, std::uint8_t *bytes, std::uint32_t count, std::uint64_t deadlineMs,
                std::uint32_t &transferred);
bool PortReadAvailable(NetPort &port, std::uint8_t *bytes, std::uint32_t count, std::uint32_t waitMs,
                       std::uint32_t &transferred);

// For the COM port set-up (com_port_setup.cpp) as for reads: one wait of up to `waitMs` (negative: no limit) for
// bytes into the empty queue; Telnet commands are answered and COM-PORT-OPTION answers recorded on the way. Data:
// data bytes are queued. Nothing: none came (commands alone count as none). Broken: the connection is closed.
enum class NetFillResult { Data, Nothing, Broken };
NetFillResult NetFill(NetPort &port, std::int64_t waitMs);
bool NetSendRaw(NetPort &port, const std::uint8_t *bytes, std::uint32_t count, std::uint64_t deadlineMs);
void NetBreak(NetPort &port);
// Adds to `failure` why the connection was lost or not made (port.fault), in the operating system's words and
// the server's where it sent any; nothing when there is no fault.
void DescribeNetFailure(const NetPort &port, LinkFailure &failure);
// Keeps the data bytes now queued among the recent ones, while there is room.
void NetNoteReceived(NetPort &port);

}  // namespace quelt
