// The USB exchange against a scripted packet library: pieces out, header attempts, payload packets at their
// fixed offsets, the check byte on its own, and every way a reply can be wrong.
#include <gtest/gtest.h>

#include "quelt.h"
#include "tests/link/fake_easyd12.h"
#include "tests/support/pty_peer.h"

using namespace quelt::test;

namespace {

constexpr std::uint8_t kSentinel = 0xEE;

// One scripted packet read: a result and, on success, the bytes of the packet.
struct Packet {
    int result;
    Bytes bytes;
};

class UsbExchange : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakePackets_Reset();
        ASSERT_EQ(MF_InitComm("USB", 0), STATUS_OK);
    }

    // The reader's side of a reply as the exchange expects it: a header packet, 64-byte payload packets, the
    // check byte as a packet of its own.
    static std::vector<Packet> ReplyPackets(const Bytes &frame)
    {
        std::vector<Packet> packets = {{0, Bytes(frame.begin(), frame.begin() + 3)}};
        const std::size_t length = frame[2];
        for (std::size_t offset = 0; offset < length; offset += 64)
            packets.push_back({0, Bytes(frame.begin() + 3 + static_cast<long>(offset),
                                        frame.begin() + 3 + static_cast<long>(std::min(length, offset + 64)))});
        packets.push_back({0, {frame.back()}});
        return packets;
    }

    int Run(const std::vector<Packet> &script, const Bytes &payload, Bytes &reply, int &replyLength)
    {
        for (const Packet &p : script)
            FakePackets_QueueRead(p.result, p.bytes.data(), static_cast<unsigned>(p.bytes.size()));
        reply.assign(255, kSentinel);
        unsigned char length = kSentinel;
        int result =
            MF_GeneralCMD(0, payload.data(), static_cast<unsigned>(payload.size()), reply.data(), &length);
        replyLength = length;
        return result;
    }

    static Bytes Written()
    {
        Bytes all;
        for (unsigned i = 0; i < FakePackets_WriteCount(); ++i) {
            unsigned size = 0;
            const std::uint8_t *bytes = FakePackets_Written(i, &size);
            all.insert(all.end(), bytes, bytes + size);
        }
        return all;
    }

    static std::vector<unsigned> WriteSizes()
    {
        std::vector<unsigned> sizes;
        for (unsigned i = 0; i < FakePackets_WriteCount(); ++i) {
            unsigned size = 0;
            FakePackets_Written(i, &size);
            sizes.push_back(size);
        }
        return sizes;
    }
};

TEST_F(UsbExchange, SendsTheFrameIn64BytePieces)
{
    struct Case {
        std::size_t payload;
        std::vector<unsigned> pieces;
    };
    for (const Case &c : {Case{0, {4}}, Case{60, {64}}, Case{61, {64, 1}}, Case{255, {64, 64, 64, 64, 3}}}) {
        FakePackets_Reset();
        Bytes payload(c.payload, 0x33), reply;
        int length = 0;
        EXPECT_EQ(Run(ReplyPackets(Frame(0, {0x00})), payload, reply, length), STATUS_OK) << c.payload;
        EXPECT_EQ(WriteSizes(), c.pieces) << c.payload;
        EXPECT_EQ(Hex(Written()), Hex(Frame(0, payload))) << c.payload;
    }
}

TEST_F(UsbExchange, ReadsPayloadPacketsAtFixedOffsetsAndTheCheckByteAlone)
{
    struct Case {
        std::size_t length;
        std::vector<long> offsets;  // every read after the header, check byte last
    };
    for (const Case &c : {Case{1, {0, 1}}, Case{64, {0, 64}}, Case{65, {0, 64, 65}},
                          Case{193, {0, 64, 128, 192, 193}}, Case{255, {0, 64, 128, 192, 255}}}) {
        FakePackets_Reset();
        Bytes data(c.length);
        for (std::size_t i = 0; i < c.length; ++i)
            data[i] = static_cast<std::uint8_t>(i + 1);
        data[0] = 0x00;
        Bytes reply;
        int length = 0;
        ASSERT_EQ(Run(ReplyPackets(Frame(0, data)), {0x34}, reply, length), STATUS_OK) << c.length;
        EXPECT_EQ(length, static_cast<int>(c.length));
        EXPECT_EQ(Hex(Bytes(reply.begin(), reply.begin() + length)), Hex(data));
        ASSERT_EQ(FakePackets_ReadCount(), c.offsets.size() + 1) << c.length;
        for (std::size_t i = 0; i < c.offsets.size(); ++i) {
            EXPECT_EQ(FakePackets_ReadOffset(static_cast<unsigned>(i + 1)), c.offsets[i])
                << c.length << " read " << i;
            EXPECT_EQ(FakePackets_ReadCountAsked(static_cast<unsigned>(i + 1)),
                      i + 1 == c.offsets.size() ? 1u : 64u);
        }
    }
}

TEST_F(UsbExchange, ReplyHandling)
{
    const Bytes good = Frame(0, {0x05, 0xAA, 0xBB});
    auto withHeader = [&](int first, int second) {
        std::vector<Packet> script = {{first, {}}, {second, {}}};
        for (const Packet &p : ReplyPackets(good))
            script.push_back(p);
        return script;
    };
    auto replaced = [&](std::size_t index, Packet packet) {
        std::vector<Packet> script = ReplyPackets(good);
        script[index] = packet;
        return script;
    };
    struct Case {
        const char *behaviour;
        std::vector<Packet> script;
        int result;
    };
    const Case cases[] = {
        {"a reply is handed over whole", ReplyPackets(good), STATUS_OK},
        {"two failed header reads, then a good one", withHeader(1, 1), STATUS_OK},
        {"the A2 start is accepted", ReplyPackets(Frame(0, {0x05, 0xAA, 0xBB}, 0xA2)), STATUS_OK},
        {"three failed header reads", {{1, {}}, {1, {}}, {1, {}}}, ERR_COMM},
        {"noise where the start byte should be", replaced(0, {0, {0x55, 0x00, 0x03}}), ERR_FRAME},
        {"a zero-length header", {{0, {0x02, 0x00, 0x00}}}, ERR_FRAME},
        {"a failed payload read", replaced(1, {1, {}}), ERR_COMM},
        {"a failed check-byte read", replaced(2, {1, {}}), ERR_COMM},
        {"a bad check byte", replaced(2, {0, {0x00}}), ERR_FRAME},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.behaviour);
        FakePackets_Reset();
        Bytes reply;
        int length = 0;
        ASSERT_EQ(Run(c.script, {0x34}, reply, length), c.result);
        if (c.result == STATUS_OK) {
            EXPECT_EQ(Hex(Bytes(reply.begin(), reply.begin() + length)), "05 AA BB");
            EXPECT_EQ(reply[3], kSentinel);
        } else {
            EXPECT_EQ(length, kSentinel);
            EXPECT_EQ(Hex(reply), Hex(Bytes(255, kSentinel)));
        }
    }
}

TEST_F(UsbExchange, PacketsShorterThanAskedNeverLeaveOldBytesToReadAsTheReply)
{
    // A packet library that reports success but delivers less: without clearing, the request frame still in
    // the area (02 00 01 34 35) or stale bytes after a short payload would be taken for the reply.
    struct Case {
        const char *behaviour;
        std::vector<Bytes> packets;
        int result;
    };
    const Case cases[] = {
        // The request 02 00 01 34 35 would pass for a header of a one-byte reply, 00 and 01 for its rest.
        {"an empty header packet", {{}, {0x00}, {0x01}}, ERR_FRAME},
        // The reader sent 00 01 with check 03; the 01 never arrived.
        {"a payload packet with a byte missing", {{0x02, 0x00, 0x02}, {0x00}, {0x03}}, ERR_FRAME},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.behaviour);
        FakePackets_Reset();
        for (const Bytes &p : c.packets)
            FakePackets_QueueShortRead(p.data(), static_cast<unsigned>(p.size()));
        Bytes reply;
        int length = 0;
        EXPECT_EQ(Run({}, {0x34}, reply, length), c.result);
        EXPECT_EQ(length, kSentinel);
    }
}

TEST_F(UsbExchange, LinkCallsDoNothingOnTheUsbPath)
{
    EXPECT_EQ(MF_SetRecvTimeout(10), STATUS_OK);
    EXPECT_EQ(MF_ExitComm(), STATUS_OK);
    EXPECT_EQ(MF_ExitComm(), STATUS_OK);
    // The USB path outlives MF_ExitComm.
    Bytes reply;
    int length = 0;
    EXPECT_EQ(Run(ReplyPackets(Frame(0, {0x00})), {0x34}, reply, length), STATUS_OK);
    EXPECT_EQ(FakePackets_WriteCount(), 1u);
}

}  // namespace
