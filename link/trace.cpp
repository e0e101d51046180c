#include "link/trace.h"

#include <cstdlib>

#include "link/serial_port.h"
#include "protocol/blocks.h"
#include "protocol/commands.h"
#include "protocol/frame.h"

namespace quelt {
namespace {

constexpr std::size_t kHeader = 3;  // start, address, length: the payload follows

// A sector trailer (keys A and B around the access bits): the last block of each 4-block sector below block 128,
// of each 16-block sector from there on.
bool IsSectorTrailer(unsigned block)
{
    return block < 128 ? block % 4 == 3 : block % 16 == 15;
}

// Where the secret part of a request frame starts: the key of load key and store key, and the first sector
// trailer a write carries, to the end of the frame, check byte included (the check is the XOR of the key bytes
// with the rest, so it would give away eight bits of the key). Typed calls and the raw command build their
// frames alike, so the rule holds for both.
std::size_t HiddenFrom(const std::uint8_t *frame, std::size_t size)
{
    if (size <= kHeader)
        return size;
    std::size_t keyAt = size;
    if (frame[kHeader] == CMD_LOAD_KEY) {
        keyAt = kHeader + 1;  // command, key
    } else if (frame[kHeader] == CMD_STORE_KEY_TO_EE) {
        keyAt = kHeader + 3;  // command, two selector bytes, key
    } else if (frame[kHeader] == CMD_WRITE && size > kHeader + 2) {
        const unsigned first = frame[kHeader + 1];  // command, block, count, the blocks
        for (unsigned i = 0; i < frame[kHeader + 2] && first + i < 256; ++i)
            if (IsSectorTrailer(first + i)) {
                keyAt = kHeader + 3 + kBlockSize * i;
                break;
            }
    }
    return keyAt < size ? keyAt : size;
}

// Where the secret part of the reply to a request frame starts: a read's reply carries its blocks after the
// header and the status byte, and from the first sector trailer on (its keys, as far as the card shows them)
// to the end, check byte included, nothing is shown.
std::size_t ReplyHiddenFrom(const std::uint8_t *frame, std::size_t size)
{
    const std::size_t all = static_cast<std::size_t>(-1);
    if (size <= kHeader + 2 || frame[kHeader] != CMD_READ)
        return all;
    const unsigned first = frame[kHeader + 1];  // command, block, count
    for (unsigned i = 0; i < frame[kHeader + 2] && first + i < 256; ++i)
        if (IsSectorTrailer(first + i))
            return kHeader + 1 + kBlockSize * i;
    return all;
}

// Appends to a line on the stack; what does not fit is dropped.
class Line {
public:
    Line &text(const char *s)
    {
        while (*s != '\0')
            put(*s++);
        return *this;
    }
    Line &number(std::uint64_t value)
    {
        char digits[20];
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0)
            put(digits[--n]);
        return *this;
    }
    Line &hex(std::uint8_t byte)
    {
        static const char kDigits[] = "0123456789ABCDEF";
        put(kDigits[byte >> 4]);
        put(kDigits[byte & 0xF]);
        return *this;
    }
    Line &put(char c)
    {
        if (size_ < sizeof bytes_)
            bytes_[size_++] = c;
        return *this;
    }
    const char *bytes() const { return bytes_; }
    std::size_t size() const { return size_; }

private:
    char bytes_[kTracePortName + kMaxFrame * 3 + 64];
    std::size_t size_ = 0;
};

const char *StatusName(int status)
{
    switch (status) {
    case STATUS_OK:
        return "STATUS_OK";
    case ERR_FRAME:
        return "ERR_FRAME";
    case ERR_COMM:
        return "ERR_COMM";
    default:
        return nullptr;
    }
}

// One frame to the callback and to the file: "<ms> <port> > 02 00 ..." and, on a reply, the status at the end.
void Emit(const LinkTrace &trace, char direction, const std::uint8_t *frame, std::size_t size, std::size_t hidden,
          int status)
{
    std::uint8_t shown[kMaxFrame];
    for (std::size_t i = 0; i < size; ++i)
        shown[i] = i < hidden ? frame[i] : 0;
    const std::uint64_t ms = PortClockMs() - trace.openedMs;
    if (trace.callback != nullptr)
        trace.callback(trace.context, static_cast<unsigned>(ms), static_cast<unsigned>(direction), shown,
                       static_cast<unsigned>(size), static_cast<unsigned>(hidden), status);
    if (!trace.sink.open())
        return;
    Line line;
    line.number(ms).put(' ').text(trace.port).put(' ').put(direction);
    for (std::size_t i = 0; i < size; ++i) {
        line.put(' ');
        if (i < hidden)
            line.hex(shown[i]);
        else
            line.text("**");
    }
    if (direction == '<') {
        line.put(' ');
        if (const char *name = StatusName(status))
            line.text(name);
        else
            line.text("0x").hex(static_cast<std::uint8_t>(status));
    }
    line.put('\n');
    TraceSinkWrite(trace.sink, line.bytes(), line.size());
}

}  // namespace

void TraceOpened(LinkTrace &trace, const char *port)
{
    TraceSinkClose(trace.sink);
    trace.openedMs = PortClockMs();
    std::size_t n = 0;
    for (; port[n] != '\0' && n + 1 < kTracePortName; ++n)
        trace.port[n] = port[n];
    trace.port[n] = '\0';
    const char *where = std::getenv("QUELT_TRACE");
    if (where == nullptr || *where == '\0' || TraceSinkOpen(trace.sink, where))
        return;
    Line complaint;
    complaint.text("quelt: QUELT_TRACE: cannot write to ").text(where).text("; no trace\n");
    TraceSinkComplain(complaint.bytes(), complaint.size());
}

void TraceClosed(LinkTrace &trace)
{
    TraceSinkClose(trace.sink);
}

void TraceSent(const LinkTrace &trace, const std::uint8_t *frame, std::size_t size)
{
    trace.replyHiddenFrom = ReplyHiddenFrom(frame, size);
    Emit(trace, '>', frame, size, HiddenFrom(frame, size), STATUS_OK);
}

void TraceReceived(const LinkTrace &trace, const ReceivedFrame *reply, const std::uint8_t *payload, int status)
{
    std::uint8_t frame[kMaxFrame];
    std::size_t size = 0;
    if (reply != nullptr) {
        frame[size++] = reply->start;
        frame[size++] = reply->address;
        frame[size++] = reply->length;
        for (std::size_t i = 0; i <= reply->length; ++i)  // the payload, then its check byte
            frame[size++] = payload[i];
    }
    Emit(trace, '<', frame, size, trace.replyHiddenFrom < size ? trace.replyHiddenFrom : size, status);
}

}  // namespace quelt
