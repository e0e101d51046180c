// The network port's reads and writes. Data bytes reach the queue with Telnet commands already taken out (over
// RFC 2217), so the reads, their time-outs and the exchange see the reader's bytes only.
#include "link/net_port.h"

#include <cstring>

#include "protocol/frame.h"

namespace quelt {
namespace {

// A purge takes in at most this many receives: a server that streams must not hold the exchange.
constexpr int kPurgeReceives = 8;

std::uint32_t TakeQueued(NetPort &port, std::uint8_t *bytes, std::uint32_t count)
{
    std::uint32_t n = port.tail - port.head;
    if (n > count)
        n = count;
    std::memcpy(bytes, port.queue + port.head, n);
    port.head += n;
    if (port.head == port.tail)
        port.head = port.tail = 0;
    return n;
}

void RecordAnswer(NetPort &port, const TelnetEvent &event)
{
    // option, command, value...
    if (event.option != TELNET_COM_PORT || event.truncated || event.length < 3)
        return;
    const std::uint8_t command = event.bytes[1];
    if (command < COM_PORT_ANSWER_OFFSET || command >= COM_PORT_ANSWER_OFFSET + kComPortCommands)
        return;
    const std::uint32_t index = command - COM_PORT_ANSWER_OFFSET;
    if (index == COM_PORT_SET_BAUDRATE) {
        if (event.length < 6)
            return;
        port.answers.baud = static_cast<std::uint32_t>(event.bytes[2]) << 24 |
                            static_cast<std::uint32_t>(event.bytes[3]) << 16 |
                            static_cast<std::uint32_t>(event.bytes[4]) << 8 | event.bytes[5];
    }
    port.answers.value[index] = event.bytes[2];
    port.answers.seen |= 1u << index;
}

// Takes `raw` apart into data bytes (queued) and Telnet commands (answered or recorded). False when an answer
// could not be sent because the connection broke; what came after it is still taken apart, so that the words of
// a server that refused us and closed ("Port's device already in use") are kept for the failure's text.
bool Decode(NetPort &port, const std::uint8_t *raw, std::uint32_t count)
{
    std::size_t used = 0;
    std::size_t data = 0;
    bool connected = true;
    while (used < count) {
        TelnetEvent event;
        used += TelnetDecode(port.decoder, raw + used, count - used, port.queue, data, event);
        if (event.kind == TelnetEvent::Negotiation) {
            std::uint8_t answer[3];
            // Answers are few (each option is answered once per change) and short: sent without waiting.
            if (connected && TelnetAnswer(port.options, event.verb, event.option, answer) &&
                !NetSendRaw(port, answer, sizeof answer, PortClockMs()))
                connected = false;
        } else if (event.kind == TelnetEvent::Subnegotiation) {
            RecordAnswer(port, event);
        } else if (event.kind == TelnetEvent::Overlong) {
            return false;  // a subnegotiation without an end: nothing after it can be read as data
        }
    }
    port.head = 0;
    port.tail = static_cast<std::uint32_t>(data);
    return connected;
}

}  // namespace

std::uint32_t NetConnectBoundMs(const NetPort &port)
{
    const std::uint32_t receive = port.timeouts.readTotalConstant;
    return receive > kConnectBoundMs ? receive : kConnectBoundMs;
}

bool NetConnected(const NetPort &port)
{
    return port.socket != kNoSocket;
}

void NetBreak(NetPort &port)
{
    SocketClose(port.socket);
    port.socket = kNoSocket;
    port.head = port.tail = 0;
}

NetFillResult NetFill(NetPort &port, std::int64_t waitMs)
{
    port.drained = false;
    if (!NetConnected(port))
        return NetFillResult::Broken;
    // More is awaited after a piece already came: it must not wait for our acknowledgement of that piece. A reply
    // that comes whole, as most do, costs no call for this.
    if (waitMs != 0 && port.unacknowledged) {
        SocketAcknowledgeNow(port.socket);
        port.unacknowledged = false;
    }
    std::uint32_t received = 0;
    SocketResult result;
    if (port.telnet) {
        // Decoding never lengthens the stream: what one receive brings fits the queue.
        std::uint8_t raw[kNetQueueSize];
        result = SocketReceive(port.socket, raw, sizeof raw, waitMs, received, &port.socketError);
        if (result == SocketResult::Done && !Decode(port, raw, received))
            result = SocketResult::Broken;
    } else {
        result = SocketReceive(port.socket, port.queue, kNetQueueSize, waitMs, received, &port.socketError);
        port.head = 0;
        port.tail = received;
    }
    NetNoteReceived(port);
    if (result == SocketResult::Broken) {
        if (port.fault != NetFault::SendTimedOut)
            port.fault = NetFault::Socket;
        NetBreak(port);
        return NetFillResult::Broken;
    }
    port.unacknowledged = port.unacknowledged || received > 0;
    return port.tail > port.head ? NetFillResult::Data : NetFillResult::Nothing;
}

bool NetSendRaw(NetPort &port, const std::uint8_t *bytes, std::uint32_t count, std::uint64_t deadlineMs)
{
    if (!NetConnected(port))
        return false;
    std::uint32_t sent = 0;
    const SocketResult result = SocketSend(port.socket, bytes, count, deadlineMs, sent, &port.socketError);
    if (result == SocketResult::Done)
        return true;
    port.fault = result == SocketResult::TimedOut ? NetFault::SendTimedOut : NetFault::Socket;
    // A write cut short leaves the stream (and a Telnet command in it) unfinished: the connection is no use.
    NetBreak(port);
    return false;
}

void NetNoteReceived(NetPort &port)
{
    std::uint32_t count = port.tail - port.head;
    if (count > kRecentBytes - port.recentLength)
        count = kRecentBytes - port.recentLength;
    std::memcpy(port.recent + port.recentLength, port.queue + port.head, count);
    port.recentLength += count;
}

namespace {

// Drops what has arrived, at most kPurgeReceives receives of it.
void Drain(NetPort &port)
{
    port.head = port.tail = 0;
    for (int i = 0; i < kPurgeReceives && NetFill(port, 0) == NetFillResult::Data; ++i)
        port.head = port.tail = 0;
    port.head = port.tail = 0;
}

}  // namespace

void NetNotice(NetPort &port)
{
    Drain(port);
    port.drained = NetConnected(port);
}

bool NetClose(NetPort &port)
{
    const bool wasOpen = port.open;
    SocketClose(port.socket);
    port = NetPort{};
    return wasOpen;
}

void NetForget(NetPort &port)
{
    NetClose(port);
}

void PortPurge(NetPort &port)
{
    // Nothing has been received since NetNotice found the connection empty: one system call saved.
    if (!port.drained)
        Drain(port);
    port.drained = false;
}

bool PortWrite(NetPort &port, const std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred)
{
    transferred = 0;
    if (!NetConnected(port) || count > kMaxFrame)
        return false;
    // The server's buffers, where asked, are purged in the same write as the request: no second round trip, and
    // nothing can come between the two.
    std::uint8_t out[2 * kMaxFrame + 8];
    std::uint32_t n = 0;
    if (port.purgeServer) {
        const std::uint8_t both = COM_PORT_PURGE_BOTH;
        n += static_cast<std::uint32_t>(TelnetEncodeComPort(COM_PORT_PURGE_DATA, &both, 1, out));
        port.purgeServer = false;
    }
    if (port.telnet) {
        n += static_cast<std::uint32_t>(TelnetEncodeData(bytes, count, out + n));
    } else {
        std::memcpy(out, bytes, count);
        n = count;
    }
    // The serial rule, but never longer than the receive time-out: a server that stops reading fails the call
    // within the bound the caller set for the whole exchange, not after 100 ms a byte.
    const PortTimeouts &t = port.timeouts;
    std::uint64_t bound = static_cast<std::uint64_t>(t.writeTotalMultiplier) * count + t.writeTotalConstant;
    if (t.readTotalConstant != 0 && t.readTotalConstant < bound)
        bound = t.readTotalConstant;
    const std::uint64_t deadline = PortClockMs() + bound;
    port.recentLength = 0;  // what the server says from now on answers this request
    if (!NetSendRaw(port, out, n, deadline))
        return false;
    port.unacknowledged = false;
    transferred = count;
    return true;
}

bool PortRead(NetPort &port, std::uint8_t *bytes, std::uint32_t count, std::uint32_t &transferred)
{
    return PortReadBy(port, bytes, count, ~0ull, transferred);
}

bool PortReadBy(NetPort &port, std::uint8_t *bytes, std::uint32_t count, std::uint64_t deadlineMs,
                std::uint32_t &transferred)
{
    transferred = 0;
    if (!NetConnected(port))
        return false;
    transferred = TakeQueued(port, bytes, count);
    if (transferred == count)
        return true;

    const PortTimeouts &t = port.timeouts;
    const bool hasTotal = t.readTotalMultiplier != 0 || t.readTotalConstant != 0;
    std::int64_t now = static_cast<std::int64_t>(PortClockMs());
    std::int64_t deadline = now + static_cast<std::int64_t>(t.readTotalMultiplier) * count + t.readTotalConstant;
    const bool capped = deadlineMs < static_cast<std::uint64_t>(INT64_MAX);
    if (capped && (!hasTotal || static_cast<std::int64_t>(deadlineMs) < deadline))
        deadline = static_cast<std::int64_t>(deadlineMs);
    const bool limited = hasTotal || capped;
    // The gap timer starts only once a byte is in.
    std::int64_t lastByte = transferred > 0 ? now : -1;
    for (;;) {
        std::int64_t wait = limited ? deadline - now : -1;  // -1: no limit
        if (lastByte >= 0 && t.readInterval > 0) {
            const std::int64_t gap = lastByte + t.readInterval - now;
            if (wait < 0 || gap < wait)
                wait = gap < 0 ? 0 : gap;
        }
        if (wait == 0 || (limited && deadline <= now))
            return true;  // timed out with what is in
        const NetFillResult fill = NetFill(port, wait);
        now = static_cast<std::int64_t>(PortClockMs());
        if (fill == NetFillResult::Broken)
            return false;  // at once: a closed or reset connection is never a time-out
        if (fill == NetFillResult::Data) {
            transferred += TakeQueued(port, bytes + transferred, count - transferred);
            if (transferred == count)
                return true;
            lastByte = now;
        }
    }
}

bool PortReadAvailable(NetPort &port, std::uint8_t *bytes, std::uint32_t count, std::uint32_t waitMs,
                       std::uint32_t &transferred)
{
    transferred = 0;
    if (!NetConnected(port))
        return false;
    transferred = TakeQueued(port, bytes, count);
    if (transferred > 0)
        return true;
    const std::uint64_t deadline = PortClockMs() + waitMs;
    for (;;) {
        const std::uint64_t now = PortClockMs();
        if (now >= deadline)
            return true;
        const NetFillResult fill = NetFill(port, static_cast<std::int64_t>(deadline - now));
        if (fill == NetFillResult::Broken)
            return false;
        if (fill == NetFillResult::Data) {
            transferred = TakeQueued(port, bytes, count);
            return true;
        }
    }
}

}  // namespace quelt
