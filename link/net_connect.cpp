// Making a network port's connection: TCP within the connect bound, then, over RFC 2217, the Telnet options and
// the line's settings, each confirmed by the server before the open succeeds.
#include "link/net_port.h"

namespace quelt {
namespace {

// Drivers and device servers round rates; an answer more than 2% away from the rate asked for is refused.
bool RateAccepted(std::uint32_t asked, std::uint32_t answered)
{
    const std::uint64_t difference = asked > answered ? asked - answered : answered - asked;
    return difference * 50 <= asked;
}

// Waits, answering the server on the way, until `done` holds, the deadline passes or a close asks to stop.
template <class Condition> bool WaitFor(NetPort &port, std::uint64_t deadlineMs, Condition done)
{
    while (!done()) {
        const std::uint64_t now = PortClockMs();
        if (now >= deadlineMs || port.stop->load(std::memory_order_relaxed) != 0) {
            port.fault = now >= deadlineMs ? NetFault::NoNegotiation : NetFault::Stopped;
            return false;
        }
        const std::uint64_t wait = deadlineMs - now < kStopCheckMs ? deadlineMs - now : kStopCheckMs;
        // Data bytes before the line is set up cannot be a reply to anything of this link: dropped.
        port.head = port.tail = 0;
        if (NetFill(port, static_cast<std::int64_t>(wait)) == NetFillResult::Broken)
            return false;
    }
    port.head = port.tail = 0;
    return true;
}

constexpr std::uint32_t kLineCommands = 1u << COM_PORT_SET_BAUDRATE | 1u << COM_PORT_SET_DATASIZE |
                                        1u << COM_PORT_SET_PARITY | 1u << COM_PORT_SET_STOPSIZE |
                                        1u << COM_PORT_SET_CONTROL;

bool SetUpComPort(NetPort &port, std::uint64_t deadlineMs)
{
    std::uint8_t request[96];
    std::uint32_t n = TelnetOpen(port.options, request);
    if (!NetSendRaw(port, request, n, deadlineMs))
        return false;
    // A server that refuses the COM port option cannot set the line: the open fails rather than run on a line
    // set who knows how.
    if (!WaitFor(port, deadlineMs, [&port] {
            return TelnetLocalOn(port.options, TELNET_COM_PORT) ||
                   TelnetLocalRefused(port.options, TELNET_COM_PORT);
        }))
        return false;
    if (!TelnetLocalOn(port.options, TELNET_COM_PORT)) {
        port.fault = NetFault::OptionRefused;
        return false;
    }

    const std::uint8_t baud[4] = {static_cast<std::uint8_t>(port.baud >> 24),
                                  static_cast<std::uint8_t>(port.baud >> 16),
                                  static_cast<std::uint8_t>(port.baud >> 8), static_cast<std::uint8_t>(port.baud)};
    const std::uint8_t dataSize = 8, parity = COM_PORT_PARITY_NONE, stopSize = COM_PORT_STOPSIZE_ONE,
                       control = COM_PORT_CONTROL_NO_FLOW;
    port.answers = ComPortAnswers{};
    n = 0;
    n += static_cast<std::uint32_t>(TelnetEncodeComPort(COM_PORT_SET_BAUDRATE, baud, sizeof baud, request + n));
    n += static_cast<std::uint32_t>(TelnetEncodeComPort(COM_PORT_SET_DATASIZE, &dataSize, 1, request + n));
    n += static_cast<std::uint32_t>(TelnetEncodeComPort(COM_PORT_SET_PARITY, &parity, 1, request + n));
    n += static_cast<std::uint32_t>(TelnetEncodeComPort(COM_PORT_SET_STOPSIZE, &stopSize, 1, request + n));
    // No flow control; DTR and RTS are left alone (a server on a pseudo-terminal never answers those).
    n += static_cast<std::uint32_t>(TelnetEncodeComPort(COM_PORT_SET_CONTROL, &control, 1, request + n));
    if (!NetSendRaw(port, request, n, deadlineMs) ||
        !WaitFor(port, deadlineMs, [&port] { return (port.answers.seen & kLineCommands) == kLineCommands; }))
        return false;
    const ComPortAnswers &a = port.answers;
    if (!RateAccepted(port.baud, a.baud)) {
        port.fault = NetFault::RateRefused;
        return false;
    }
    if (a.value[COM_PORT_SET_DATASIZE] != dataSize || a.value[COM_PORT_SET_PARITY] != parity ||
        a.value[COM_PORT_SET_STOPSIZE] != stopSize) {
        port.fault = NetFault::LineRefused;
        return false;
    }
    return true;
}

bool Connect(NetPort &port)
{
    const std::uint64_t deadline = PortClockMs() + NetConnectBoundMs(port);
    port.decoder = TelnetDecoder{};
    port.head = port.tail = 0;
    port.purgeServer = false;
    port.fault = NetFault::None;
    port.socketError = SocketError{};  // an earlier break's error is not this connect's
    port.recentLength = 0;
    port.socket = SocketConnect(port.name, deadline, *port.stop, &port.socketError);
    if (!NetConnected(port)) {
        port.fault = NetFault::Socket;
        return false;
    }
    if (port.telnet && !SetUpComPort(port, deadline)) {
        NetBreak(port);
        return false;
    }
    return true;
}

}  // namespace

bool NetOpen(NetPort &port, const NetName &name, std::uint32_t baud, const PortTimeouts &timeouts,
             const StopFlag &stop, LinkFailure &failure)
{
    port = NetPort{};
    port.name = name;
    port.stop = &stop;
    port.telnet = name.scheme == NetScheme::Rfc2217;
    port.baud = baud;
    port.timeouts = timeouts;
    // A rate of 0 is no line setting at all; over raw TCP the rate only sets timing bounds, but it must be one.
    if (baud == 0) {
        FailureAdd(failure, "no line runs at 0 baud");
        port = NetPort{};
        return false;
    }
    if (!Connect(port)) {
        DescribeNetFailure(port, failure);
        port = NetPort{};
        return false;
    }
    port.open = true;
    return true;
}

bool NetReconnect(NetPort &port)
{
    return port.open && Connect(port);
}

}  // namespace quelt
