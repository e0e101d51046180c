// The serial exchange against a scripted reader on a pseudo-terminal: what the library accepts, skips and
// rejects on a real line, and how long it waits.
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "quelt.h"
#include "tests/support/pty_peer.h"

using namespace quelt::test;
using Clock = std::chrono::steady_clock;

namespace {

// Both outputs of a call, the reply area and the length, start out as this byte, so what the
// library wrote can be told from what it left alone.
constexpr std::uint8_t kSentinel = 0xEE;

struct Outcome {
    int result;
    Bytes reply;  // the caller's whole 255-byte area
    int replyLength;
    Bytes request;
    long long milliseconds;
};

// The pseudo-terminal is a member, so it exists before SetUp opens the link on it and goes only
// after TearDown has closed the link.
class SerialExchange : public ::testing::Test {
protected:
    void SetUp() override { Reopen(); }
    void TearDown() override { MF_ExitComm(); }

    // A link just opened, its settling over: a failed exchange makes the next one wait for a quiet line first,
    // so cases that must be timed on their own each get a fresh link.
    void Reopen()
    {
        ASSERT_EQ(MF_InitComm(peer.path().c_str(), 115200), STATUS_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(kOpenQuietMs));
    }
    static constexpr int kOpenQuietMs = 60;

    // The script must already be running when it is passed in: the call below blocks until the
    // peer answers or a time-out ends it, and the script is collected only afterwards.
    Outcome Run(std::future<Bytes> script, const Bytes &payload)
    {
        Outcome o{};
        o.reply.assign(255, kSentinel);
        // The length comes back in a single byte, so 255 is the longest reply it can report; left
        // untouched it reads 238 (0xEE).
        unsigned char length = kSentinel;
        auto start = Clock::now();
        o.result =
            MF_GeneralCMD(0, payload.data(), static_cast<unsigned>(payload.size()), o.reply.data(), &length);
        // The time is taken before the script is collected, so whatever the peer still has to do,
        // such as finishing a noise stream, does not count against the library.
        o.milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        o.replyLength = length;
        o.request = script.get();
        return o;
    }

    PtyPeer peer;
};

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct ReplyCase {
    const char *behaviour;
    Bytes onTheWire;
    int result;
    Bytes payload;  // what MF_GeneralCMD hands over on success
};

TEST_F(SerialExchange, ReplyHandling)
{
    // On the wire this is 02 00 01 00 01: start, address, length, payload, and a check byte that
    // is the XOR of address, length and payload (00 ^ 01 ^ 00 = 01).
    const Bytes ok = Frame(0x00, {0x00});
    Bytes longest(255);
    for (std::size_t i = 0; i < longest.size(); ++i)
        longest[i] = static_cast<std::uint8_t>(i);
    // In the row for address 02, the bytes 02 02 00 02 are an empty frame whose check is 02 ^ 00 =
    // 02. That last 02 is also the start of 02 00 01 00 01, a good reply; dropping it with the
    // empty frame would leave 00 01 00 01, which has no start byte. The errors differ by what
    // arrived: a complete frame with a wrong check gives ERR_FRAME, a frame that stops short gives
    // ERR_COMM.
    const ReplyCase cases[] = {
        {"a plain reply is accepted", ok, STATUS_OK, {0x00}},
        {"noise before the start byte is skipped", Join({{0x11, 0x13, 0xFF, 0x00, 0x0D}, ok}), STATUS_OK, {0x00}},
        {"a zero-length frame is skipped", Join({{0x02, 0x00, 0x00, 0x00}, ok}), STATUS_OK, {0x00}},
        {"a zero-length frame from address 02: its check byte starts the next frame",
         {0x02, 0x02, 0x00, 0x02, 0x00, 0x01, 0x00, 0x01},
         STATUS_OK,
         {0x00}},
        {"a zero-length frame from address A2: its check byte starts the next frame",
         {0x02, 0xA2, 0x00, 0xA2, 0x00, 0x01, 0x00, 0x01},
         STATUS_OK,
         {0x00}},
        {"the A2 start is accepted", Frame(0x00, {0x00}, 0xA2), STATUS_OK, {0x00}},
        {"a reply from another address is accepted", Frame(0x07, {0x00}), STATUS_OK, {0x00}},
        {"the reader's status and data are handed over whole",
         Frame(0x00, {0x05, 0xAA, 0xBB}),
         STATUS_OK,
         {0x05, 0xAA, 0xBB}},
        {"start and XON bytes inside the payload are data",
         Frame(0x00, {0x00, 0x02, 0xA2, 0x11, 0x13}),
         STATUS_OK,
         {0x00, 0x02, 0xA2, 0x11, 0x13}},
        {"a 255-byte reply is read and verified whole", Frame(0x00, longest), STATUS_OK, longest},
        {"a bad check byte is rejected", {0x02, 0x00, 0x01, 0x00, 0x00}, ERR_FRAME, {}},
        {"a truncated payload fails after the gap between bytes", {0x02, 0x00, 0x03, 0x00, 0xAA}, ERR_COMM, {}},
        {"a missing check byte fails", {0x02, 0x00, 0x01, 0x00}, ERR_COMM, {}},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.behaviour);
        Reopen();
        Outcome o = Run(peer.answer(c.onTheWire), {0x34});
        EXPECT_EQ(Hex(o.request), "02 00 01 34 35");
        ASSERT_EQ(o.result, c.result);
        if (c.result == STATUS_OK) {
            EXPECT_EQ(o.replyLength, static_cast<int>(c.payload.size()));
            EXPECT_EQ(Hex(Bytes(o.reply.begin(), o.reply.begin() + o.replyLength)), Hex(c.payload));
            // A one-byte reply leaves 254 sentinels to compare. The 255-byte reply fills the area,
            // so both sides are then empty.
            EXPECT_EQ(Hex(Bytes(o.reply.begin() + o.replyLength, o.reply.end())),
                      Hex(Bytes(255 - c.payload.size(), kSentinel)))
                << "nothing is written past the reply";
            // A complete reply is returned at once, never after waiting out the gap between bytes (100 ms).
            EXPECT_LT(o.milliseconds, 80);
        } else {
            EXPECT_EQ(o.replyLength, kSentinel) << "outputs stay untouched on an error";
            EXPECT_EQ(Hex(o.reply), Hex(Bytes(255, kSentinel)));
            EXPECT_LT(o.milliseconds, 1000) << "a broken reply ends at the gap time-out, not the total one";
        }
    }
}

TEST_F(SerialExchange, SendsTheWholeFrameForEveryPayloadSize)
{
    // The sizes run from an empty payload (02 00 00 00) to 255, the most the length byte can hold,
    // which makes a frame of 259 bytes. The check byte varies with them: 64 equal bytes cancel out
    // and leave 40, while 255 of them leave FF ^ 5A = A5.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{255}}) {
        Bytes payload(size, 0x5A);
        Outcome o = Run(peer.answer(Frame(0x00, {0x00})), payload);
        EXPECT_EQ(o.result, STATUS_OK) << size;
        EXPECT_EQ(Hex(o.request), Hex(Frame(0x00, payload))) << size;
    }
}

struct TimingCase {
    const char *behaviour;
    bool streamNoise;
    Bytes pattern;
};

TEST_F(SerialExchange, GivesUpAtTheReceiveTimeOut)
{
    constexpr unsigned kTimeout = 300;
    // On the noisy lines bytes keep coming, so the gap between bytes cannot end the call; only the
    // total time-out can. 55 is not a start byte, and the empty frames are well formed but carry
    // no reply, so neither may extend the wait.
    const TimingCase cases[] = {
        {"no reply", false, {}},
        {"a line streaming noise", true, {0x55}},
        {"a line streaming empty frames", true, {0x02, 0x00, 0x00, 0x00}},
    };
    for (const TimingCase &c : cases) {
        SCOPED_TRACE(c.behaviour);
        Reopen();
        ASSERT_EQ(MF_SetRecvTimeout(kTimeout), STATUS_OK);
        Outcome o = Run(c.streamNoise ? peer.stream(c.pattern, 1500) : peer.answer({}), {0x34});
        EXPECT_EQ(o.result, ERR_COMM);
        // The count of milliseconds is rounded down, and the margin of 5 allows for that and for
        // small timer differences. The subtraction is unsigned, so kTimeout must stay at 5 or
        // more.
        EXPECT_GE(o.milliseconds, kTimeout - 5);
        EXPECT_LT(o.milliseconds, kTimeout + 250);
        EXPECT_EQ(Hex(o.reply), Hex(Bytes(255, kSentinel)));
    }
}

TEST_F(SerialExchange, RecoversAfterAnErrorAndDiscardsLateBytes)
{
    ASSERT_EQ(MF_SetRecvTimeout(100), STATUS_OK);
    EXPECT_EQ(Run(peer.answer({0x02, 0x00, 0x01, 0x00, 0x00}), {0x34}).result, ERR_FRAME);
    peer.write(Frame(0x00, {0x09}));  // a stale reply waiting on the line: the next exchange purges it
    Outcome o = Run(peer.answer(Frame(0x00, {0x00, 0x42})), {0x25});
    EXPECT_EQ(o.result, STATUS_OK);
    // The status alone cannot tell the two replies apart, since the stale one is also a valid
    // frame and would give STATUS_OK. Only the bytes show which was taken: 09 for the stale reply,
    // 00 42 for the right one.
    EXPECT_EQ(Hex(Bytes(o.reply.begin(), o.reply.begin() + o.replyLength)), "00 42");
}

TEST_F(SerialExchange, ManyExchangesNeverWaitOutAnInterval)
{
    // 50 exchanges that each waited out the 100 ms gap would take five seconds.
    auto start = Clock::now();
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(Run(peer.answer(Frame(0x00, {0x00, 0x01})), {0x25}).result, STATUS_OK) << i;
    // The limit allows 30 ms for each exchange on average, the peer's own work included; 15
    // exchanges that waited out the gap would already use it up.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 1500);
}

TEST_F(SerialExchange, APeerThatHangsUpFailsPromptly)
{
    // The launch policy matters: a deferred task would start only when Run collects it, after the
    // exchange, and the hang-up would never happen while the call waits.
    auto script = std::async(std::launch::async, [this] {
        Bytes request = peer.readRequest();
        peer.hangUp();
        return request;
    });
    Outcome o = Run(std::move(script), {0x34});
    EXPECT_EQ(o.result, ERR_COMM);
    EXPECT_LT(o.milliseconds, 1000) << "a hang-up is a failure, not a 3-second time-out";
    // Losing the peer does not close the link by itself, so this close still succeeds. TearDown
    // then calls it again and ignores the result.
    EXPECT_EQ(MF_ExitComm(), STATUS_OK);
}

}  // namespace
