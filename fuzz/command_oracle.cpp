/*
 * Plays one library call over the fake line and compares the outcome with what an independent
 * reading of the same bytes predicts. ResetLine first points gLine at the input's tail; the call
 * then leaves its request in gLine.written and takes its reply from that tail. Each case builds
 * the expected frame itself, so the request is judged before the reply, and then hands the same
 * tail to the reference for the expected status and data. Outputs sit in pre-filled Buffers, which
 * is how a stray or premature write shows up.
 */
#include "fuzz/command_oracle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "fuzz/fake_line.h"
#include "protocol/frame.h"
#include "quelt.h"

namespace quelt::fuzz {
namespace {

constexpr std::uint8_t kUntouched = 0xCC;

// A caller's array of exactly `size` bytes on the heap, so that AddressSanitizer sees any byte past its end.
struct Buffer {
    // For n = 0 one byte is still allocated, but size stays 0, so filling and checking touch
    // nothing. size is declared before bytes, and both are set by the time Fill runs.
    explicit Buffer(std::size_t n) : size(n), bytes(new std::uint8_t[n == 0 ? 1 : n]) { Fill(kUntouched); }
    void Fill(std::uint8_t value) { std::memset(bytes.get(), value, size); }
    bool Untouched() const
    {
        for (std::size_t i = 0; i < size; ++i)
            if (bytes[i] != kUntouched)
                return false;
        return true;
    }
    std::size_t size;
    std::unique_ptr<std::uint8_t[]> bytes;
};

// The length goes into a single byte, so a payload must stay within 255. The longest one built
// here is a 15-block write: 3 + 240 = 243.
std::vector<std::uint8_t> Frame(std::uint8_t address, const std::vector<std::uint8_t> &payload)
{
    std::vector<std::uint8_t> frame(payload.size() + kFrameOverhead);
    BuildFrame(FRAME_STX, address, payload.data(), static_cast<std::uint8_t>(payload.size()), frame.data());
    return frame;
}

// The status a command returns for a reply, before any output rule of its own.
int CommandStatus(const ReferenceReply &r)
{
    // payload[0] is read only when the reference reports success, so a successful reference reply
    // must hold at least the status byte.
    return r.result != STATUS_OK ? r.result : r.payload[0];
}

// Checks a command that copies `count` reply data bytes into `out` on status 0 (ERR_FRAME if fewer came).
void ExpectFixedCopy(int status, const ReferenceReply &r, const Buffer &out, std::size_t count)
{
    int expected = CommandStatus(r);
    // The subtraction cannot wrap: an expected STATUS_OK here came from payload[0], so the payload
    // is not empty. For a two-block read count is 32: a payload of 33 bytes passes, one of 32
    // becomes ERR_FRAME. Surplus bytes are accepted.
    if (expected == STATUS_OK && r.payload.size() - 1 < count)
        expected = ERR_FRAME;
    Expect(status == expected, "status");
    if (status != STATUS_OK) {
        Expect(out.Untouched(), "output written on an error");
        return;
    }
    Expect(std::memcmp(out.bytes.get(), r.payload.data() + 1, count) == 0, "copied data");
}

}  // namespace

void RunOneCall(const std::uint8_t *data, std::size_t size, ReferenceFn reference)
{
    // Both the selector and the argument byte are needed; with exactly two bytes the reader simply
    // sends nothing.
    if (size < 2)
        return;
    const unsigned selector = data[0];
    const std::uint8_t arg = data[1];
    const std::uint8_t *line = data + 2;
    const std::size_t lineSize = size - 2;
    // Byte arguments carry junk in their upper bits: only the low eight may count.
    const unsigned address = 0xA500u | arg;
    // With arg 0x12 the call receives address 0xA512 and wide 0x112, while the expected frames
    // carry 0x12 for both.
    const unsigned wide = 0x100u | arg;
    // Must come before the call: it empties gLine.written, which would otherwise still hold the
    // previous input's request. The line keeps only a pointer, so the input has to outlive the
    // call.
    ResetLine(line, lineSize);

    Buffer uid(4);
    // The cast wraps past 0xFF: arg 0xFE gives FE FF 00 01.
    for (std::size_t i = 0; i < 4; ++i)
        uid.bytes[i] = static_cast<std::uint8_t>(arg + i);
    // Copied before the call, so the expected payload does not depend on what the call does with
    // its buffer.
    const std::vector<std::uint8_t> uidBytes(uid.bytes.get(), uid.bytes.get() + 4);

    // Remainders 0 to 8 have cases of their own; 9, 10 and 11 share the default, which uses the
    // quotient to choose among its commands.
    switch (selector % 12) {
    case 0: {  // the raw command: the whole reply, status included
        const std::vector<std::uint8_t> payload = {arg, 0x38, 0x01};
        Buffer reply(255);
        Buffer length(1);
        int status = MF_GeneralCMD(address, payload.data(), static_cast<unsigned>(payload.size()),
                                   reply.bytes.get(), length.bytes.get());
        ReferenceReply r = reference(line, lineSize, Frame(arg, payload));
        Expect(gLine.written == Frame(arg, payload), "request frame");
        // Compared with r.result, not CommandStatus: a non-zero status byte from the reader is
        // still a success here and is delivered as the first reply byte.
        Expect(status == r.result, "status");
        if (status != STATUS_OK) {
            Expect(reply.Untouched() && length.Untouched(), "output written on an error");
            break;
        }
        Expect(length.bytes[0] == r.payload.size(), "reply length");
        Expect(std::memcmp(reply.bytes.get(), r.payload.data(), r.payload.size()) == 0, "reply bytes");
        for (std::size_t i = r.payload.size(); i < 255; ++i)
            Expect(reply.bytes[i] == kUntouched, "bytes past the reply");
        break;
    }
    case 1: {  // block read: counts of 16 and more are refused before anything is sent
        // The one argument serves as block and count: 0x25 asks for 5 blocks from block 0x25. The
        // mask allows 0 to 31, so both sides of the limit are reached. Fifteen blocks and a status
        // byte make 241, which fits a one-byte length; sixteen would not.
        const unsigned count = arg & 0x1F;
        Buffer out(16 * count);
        int status = MF_Read(address, wide, 0x300u | count, out.bytes.get());
        if (count > 15) {
            Expect(status == ERR_PARAM && gLine.written.empty() && out.Untouched(), "refused count");
            break;
        }
        Expect(gLine.written == Frame(arg, {0x38, arg, static_cast<std::uint8_t>(count)}), "request frame");
        ExpectFixedCopy(status, reference(line, lineSize, gLine.written), out, 16 * count);
        break;
    }
    case 2: {  // block write: the caller's 16 x count bytes go out, no more
        const unsigned count = arg & 0x1F;
        Buffer in(16 * count);
        // Ascending values make a shifted or reordered byte visible in the frame comparison; they
        // do not repeat within the 240 bytes of the largest accepted write.
        for (std::size_t i = 0; i < in.size; ++i)
            in.bytes[i] = static_cast<std::uint8_t>(i);
        int status = MF_Write(address, wide, 0x300u | count, in.bytes.get());
        if (count > 15) {
            Expect(status == ERR_PARAM && gLine.written.empty(), "refused count");
            break;
        }
        std::vector<std::uint8_t> payload = {0x39, arg, static_cast<std::uint8_t>(count)};
        payload.insert(payload.end(), in.bytes.get(), in.bytes.get() + in.size);
        Expect(gLine.written == Frame(arg, payload), "request frame");
        Expect(status == CommandStatus(reference(line, lineSize, gLine.written)), "status");
        break;
    }
    case 3: {
        Buffer out(2);
        // The extra bit is masked off here, so an arg of 0 reaches the call as a true zero and
        // selects 0x52; other values select 0x26.
        int status = MF_Request(address, wide & 0xFFu, out.bytes.get());
        Expect(gLine.written == Frame(arg, {0x31, static_cast<std::uint8_t>(arg == 0 ? 0x52 : 0x26)}),
               "request frame");
        ExpectFixedCopy(status, reference(line, lineSize, gLine.written), out, 2);
        break;
    }
    case 4: {
        Buffer out(4);
        int status = MF_Anticoll(address, out.bytes.get());
        Expect(gLine.written == Frame(arg, {0x32, 0x93}), "request frame");
        ExpectFixedCopy(status, reference(line, lineSize, gLine.written), out, 4);
        break;
    }
    case 5: {
        Buffer out(1);
        int status = MF_GetDeviceAddr(address, out.bytes.get());
        Expect(gLine.written == Frame(arg, {0x25}), "request frame");
        ExpectFixedCopy(status, reference(line, lineSize, gLine.written), out, 1);
        break;
    }
    case 6: {  // select: the SAK's bit 0x04 turns success into "UID not complete"
        int status = MF_Select(address, uid.bytes.get());
        std::vector<std::uint8_t> payload = {0x33, 0x93};
        payload.insert(payload.end(), uidBytes.begin(), uidBytes.end());
        Expect(gLine.written == Frame(arg, payload), "request frame");
        ReferenceReply r = reference(line, lineSize, gLine.written);
        int expected = CommandStatus(r);
        // A success reply with no data byte has no SAK to test and stays a success. A SAK of 0x24
        // changes the expected status, 0x08 does not.
        if (expected == STATUS_OK && r.payload.size() > 1 && (r.payload[1] & 0x04) != 0)
            expected = STATUS_UID_NOT_COMPLETE;
        Expect(status == expected, "status");
        break;
    }
    case 7:
    case 8: {  // version text (data and a NUL) and serial number (data alone): as long as the reply
        const bool text = selector % 12 == 7;
        // A payload holds at most 255 bytes, status included, which leaves 254 of data; the text
        // needs one more for its NUL.
        Buffer out(text ? 255 : 254);
        int status = text ? MF_GetDevice_Ver(address, reinterpret_cast<char *>(out.bytes.get()))
                          : MF_GetDeviceSNR(address, out.bytes.get());
        Expect(gLine.written == Frame(arg, {static_cast<std::uint8_t>(text ? 0x21 : 0x27)}), "request frame");
        ReferenceReply r = reference(line, lineSize, gLine.written);
        Expect(status == CommandStatus(r), "status");
        if (status != STATUS_OK) {
            Expect(out.Untouched(), "output written on an error");
            break;
        }
        const std::size_t n = r.payload.size() - 1;
        Expect(std::memcmp(out.bytes.get(), r.payload.data() + 1, n) == 0, "copied data");
        // Marks the first byte the call should have left alone: n for the serial number, n + 1 for
        // the text. With no data at all, the text is just the NUL.
        std::size_t next = n;
        if (text)
            Expect(out.bytes[next++] == 0, "terminating NUL");
        for (; next < out.size; ++next)
            Expect(out.bytes[next] == kUntouched, "bytes past the data");
        break;
    }
    default: {  // commands that only send: their frame and the status
        // One buffer serves both uses: a key is its first six bytes, F0 to F5, and a serial number
        // is all eight.
        Buffer key(8);
        for (std::size_t i = 0; i < 8; ++i)
            key.bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
        const std::vector<std::uint8_t> keyBytes(key.bytes.get(), key.bytes.get() + 6);
        const std::vector<std::uint8_t> serialBytes(key.bytes.get(), key.bytes.get() + 8);
        struct SendOnly {
            // Deferred so that building the table sends nothing; only the chosen entry runs, and
            // gLine.written then holds a single request.
            std::function<int()> call;
            std::vector<std::uint8_t> payload;
        };
        auto cat = [](std::vector<std::uint8_t> head, const std::vector<std::uint8_t> &tail) {
            head.insert(head.end(), tail.begin(), tail.end());
            return head;
        };
        const std::uint8_t b = arg;
        // Each entry pairs a call with the payload it must send. Some bytes are derived from b:
        // for b = 6, authentication sends 0x60 because the low bit is clear, and the value command
        // sends 0xC0 | 2 = 0xC2.
        const SendOnly cases[] = {
            {[&] { return MF_Halt(address); }, {0x34}},
            {[&] { return MF_LoadKey(address, key.bytes.get()); }, cat({0x35}, keyBytes)},
            {[&] { return MF_LoadKeyFromEE(address, wide, wide); }, {0x36, b, b}},
            {[&] { return MF_Authentication(address, wide, wide, uid.bytes.get()); },
             cat({0x37, static_cast<std::uint8_t>((b & 1) != 0 ? 0x61 : 0x60), b}, uidBytes)},
            {[&] { return MF_Value(address, wide, wide, uid.bytes.get()); },
             cat({0x3A, static_cast<std::uint8_t>(0xC0 | (b & 3)), b}, uidBytes)},
            {[&] { return MF_Transfer(address, wide); }, {0x3B, b}},
            {[&] { return MF_StoreKeyToEE(address, wide, wide, key.bytes.get()); }, cat({0x3C, b, b}, keyBytes)},
            {[&] { return MF_SetWiegandMode(address, wide, wide); }, {0x22, b, b}},
            {[&] { return MF_SetDeviceBaud(address, wide); }, {0x23, b}},
            {[&] { return MF_SetDeviceAddr(address, wide); }, {0x24, b}},
            {[&] { return MF_SetDeviceSNR(address, key.bytes.get()); }, cat({0x26}, serialBytes)},
            {[&] { return MF_SetRF_ON(address); }, {0x2A, 0x01}},
            {[&] { return MF_SetRF_OFF(address); }, {0x2A, 0x00}},
            {[&] { return MF_ControlLED(address, wide, wide); }, {0x2B, b, b}},
            {[&] { return MF_ControlBuzzer(address, wide); }, {0x2C, b}},
            {[&] { return MF_DeviceReset(address); }, {0x2D}},
        };
        // Selector 33 lands in the default (33 % 12 = 9) and picks entry 33 / 12 = 2,
        // MF_LoadKeyFromEE. Quotients run up to 21 and wrap over the 16 entries, so a new entry is
        // reachable while the table has no more than 21.
        const SendOnly &c = cases[(selector / 12) % (sizeof cases / sizeof cases[0])];
        int status = c.call();
        Expect(gLine.written == Frame(arg, c.payload), "request frame");
        Expect(status == CommandStatus(reference(line, lineSize, gLine.written)), "status");
        break;
    }
    }
}

}  // namespace quelt::fuzz
