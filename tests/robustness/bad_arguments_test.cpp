// A caller's bad arguments never reach memory outside what each function's row allows. Every array is exactly
// the size the row states and ends right before an inaccessible page; the reader (quelt-responder --echo 255)
// answers every request with the longest reply a frame carries, so any copy that trusts the reply's length
// rather than the row would run off the end. Byte arguments come as 0x1FF and must act as 0xFF.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "guarded_buffer.h"
#include "pty_peer.h"
#include "quelt.h"
#include "responder.h"

using quelt::bench::ChildProcess;
using quelt::test::GuardedBuffer;
using quelt::test::Hex;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr unsigned kJunkByte = 0x1FF;  // acts as 0xFF

class BadArguments : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(responder_.started());
        port_ = responder_.readLine();
        ASSERT_FALSE(port_.empty());
        ASSERT_EQ(MF_InitComm(port_.c_str(), 115200), STATUS_OK);
    }
    void TearDown() override { MF_ExitComm(); }

    // The address and payload of the last request the reader got, and its frame counter so far.
    Bytes lastRequest(std::uint8_t *counter = nullptr)
    {
        const unsigned char recall = quelt::bench::kRecallRequest;
        unsigned char reply[255];
        unsigned char length = 0;
        EXPECT_EQ(MF_GeneralCMD(0, &recall, 1, reply, &length), STATUS_OK);
        if (counter != nullptr)
            *counter = reply[1];
        return Bytes(reply + 2, reply + length);
    }

    ChildProcess responder_{{QUELT_RESPONDER, "--echo", "255"}};
    std::string port_;
};

Bytes Concat(Bytes head, const Bytes &tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST_F(BadArguments, BlockCountsOfSixteenAndMoreAreRefusedWithoutSendingOrTouchingTheArray)
{
    for (unsigned count : {16u, 17u, 100u, 255u, kJunkByte}) {
        SCOPED_TRACE("count " + std::to_string(count));
        std::uint8_t before = 0;
        std::uint8_t after = 0;
        lastRequest(&before);
        GuardedBuffer out(16);
        EXPECT_EQ(MF_Read(0, 4, count, out.data()), ERR_PARAM);
        GuardedBuffer in(16);
        EXPECT_EQ(MF_Write(0, 4, count, in.data()), ERR_PARAM);
        lastRequest(&after);
        EXPECT_EQ(static_cast<std::uint8_t>(after - before), 1) << "a refused call sent a frame";
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(out[i], GuardedBuffer::kFill);
        EXPECT_TRUE(out.untouchedBefore());
    }
}

TEST_F(BadArguments, EveryAllowedBlockCountMovesExactlySixteenBytesPerBlock)
{
    // 0x10F keeps its low byte: 15 blocks.
    for (unsigned count = 0; count <= 16; ++count) {
        const unsigned arg = count == 16 ? 0x10F : count;
        const unsigned blocks = arg & 0xFF;
        SCOPED_TRACE("count " + std::to_string(arg));
        GuardedBuffer out(16 * blocks);
        ASSERT_EQ(MF_Read(0, kJunkByte, arg, out.data()), STATUS_OK);
        EXPECT_TRUE(out.untouchedBefore());
        EXPECT_EQ(lastRequest(), (Bytes{0x00, 0x38, 0xFF, static_cast<std::uint8_t>(blocks)}));

        GuardedBuffer in(16 * blocks);
        for (std::size_t i = 0; i < in.size(); ++i)
            in.data()[i] = static_cast<std::uint8_t>(i * 7);
        ASSERT_EQ(MF_Write(0, kJunkByte, arg, in.data()), STATUS_OK);
        EXPECT_EQ(lastRequest(), Concat({0x00, 0x39, 0xFF, static_cast<std::uint8_t>(blocks)},
                                        Bytes(in.data(), in.data() + in.size())));
    }
}

TEST_F(BadArguments, EveryExportStaysInsideItsArraysAndKeepsOnlyTheLowByte)
{
    GuardedBuffer key(6, 0x6B);
    GuardedBuffer uid(4, 0x75);
    GuardedBuffer value(4, 0x76);
    GuardedBuffer serial(8, 0x73);
    GuardedBuffer payload(255, 0x70);
    const Bytes keyBytes(6, 0x6B);
    const Bytes uidBytes(4, 0x75);

    struct Case {
        const char *name;
        std::size_t outSize;  // the row's output array, 0 for none
        std::function<int(std::uint8_t *out)> call;
        Bytes sent;  // the address byte, then the payload
    };
    const unsigned j = kJunkByte;
    const std::vector<Case> cases = {
        {"MF_GetDevice_Ver",
         255,
         [&](std::uint8_t *o) { return MF_GetDevice_Ver(j, reinterpret_cast<char *>(o)); },
         {0xFF, 0x21}},
        {"MF_GetDeviceSNR", 254, [&](std::uint8_t *o) { return MF_GetDeviceSNR(j, o); }, {0xFF, 0x27}},
        {"MF_GetDeviceAddr", 1, [&](std::uint8_t *o) { return MF_GetDeviceAddr(j, o); }, {0xFF, 0x25}},
        {"MF_Request", 2, [&](std::uint8_t *o) { return MF_Request(j, j, o); }, {0xFF, 0x31, 0x26}},
        {"MF_Anticoll", 4, [&](std::uint8_t *o) { return MF_Anticoll(j, o); }, {0xFF, 0x32, 0x93}},
        {"MF_Select", 0,
         [&](std::uint8_t *) {
             // The echoed frame counter stands where the SAK would: its bit 0x04 may say "UID not complete".
             int status = MF_Select(j, uid.data());
             return status == STATUS_UID_NOT_COMPLETE ? STATUS_OK : status;
         },
         Concat({0xFF, 0x33, 0x93}, uidBytes)},
        {"MF_SetDeviceSNR", 0, [&](std::uint8_t *) { return MF_SetDeviceSNR(j, serial.data()); },
         Concat({0xFF, 0x26}, Bytes(8, 0x73))},
        {"MF_LoadKey", 0, [&](std::uint8_t *) { return MF_LoadKey(j, key.data()); },
         Concat({0xFF, 0x35}, keyBytes)},
        {"MF_StoreKeyToEE", 0, [&](std::uint8_t *) { return MF_StoreKeyToEE(j, j, j, key.data()); },
         Concat({0xFF, 0x3C, 0xFF, 0xFF}, keyBytes)},
        {"MF_LoadKeyFromEE",
         0,
         [&](std::uint8_t *) { return MF_LoadKeyFromEE(j, j, j); },
         {0xFF, 0x36, 0xFF, 0xFF}},
        {"MF_Authentication", 0, [&](std::uint8_t *) { return MF_Authentication(j, j, j, uid.data()); },
         Concat({0xFF, 0x37, 0x61, 0xFF}, uidBytes)},
        {"MF_Value", 0, [&](std::uint8_t *) { return MF_Value(j, j, j, value.data()); },
         Concat({0xFF, 0x3A, 0xC3, 0xFF}, Bytes(4, 0x76))},
        {"MF_Transfer", 0, [&](std::uint8_t *) { return MF_Transfer(j, j); }, {0xFF, 0x3B, 0xFF}},
        {"MF_Halt", 0, [&](std::uint8_t *) { return MF_Halt(j); }, {0xFF, 0x34}},
        {"MF_ControlLED", 0, [&](std::uint8_t *) { return MF_ControlLED(j, j, j); }, {0xFF, 0x2B, 0xFF, 0xFF}},
        {"MF_ControlBuzzer", 0, [&](std::uint8_t *) { return MF_ControlBuzzer(j, j); }, {0xFF, 0x2C, 0xFF}},
        {"MF_SetDeviceBaud", 0, [&](std::uint8_t *) { return MF_SetDeviceBaud(j, j); }, {0xFF, 0x23, 0xFF}},
        {"MF_SetDeviceAddr", 0, [&](std::uint8_t *) { return MF_SetDeviceAddr(j, j); }, {0xFF, 0x24, 0xFF}},
        {"MF_SetWiegandMode",
         0,
         [&](std::uint8_t *) { return MF_SetWiegandMode(j, j, j); },
         {0xFF, 0x22, 0xFF, 0xFF}},
        {"MF_SetRF_ON", 0, [&](std::uint8_t *) { return MF_SetRF_ON(j); }, {0xFF, 0x2A, 0x01}},
        {"MF_SetRF_OFF", 0, [&](std::uint8_t *) { return MF_SetRF_OFF(j); }, {0xFF, 0x2A, 0x00}},
        {"MF_DeviceReset", 0, [&](std::uint8_t *) { return MF_DeviceReset(j); }, {0xFF, 0x2D}},
        {"MF_GeneralCMD", 255,
         [&](std::uint8_t *o) {
             GuardedBuffer length(1);
             int status = MF_GeneralCMD(j, payload.data(), j, o, length.data());
             return status == STATUS_OK && length[0] != 255 ? ERR_FRAME : status;
         },
         Concat({0xFF}, Bytes(255, 0x70))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GuardedBuffer out(c.outSize == 0 ? 1 : c.outSize);
        EXPECT_EQ(c.call(out.data()), STATUS_OK);
        EXPECT_TRUE(out.untouchedBefore());
        // The recall reply has room for 253 bytes of address and payload; a longer frame is known whole by its
        // length byte and its check, which the reader verified.
        const Bytes sent = lastRequest();
        const Bytes want(c.sent.begin(), c.sent.begin() + std::min<std::size_t>(c.sent.size(), 253));
        EXPECT_EQ(sent, want) << "sent " << Hex(sent) << "\nwant " << Hex(want);
        for (GuardedBuffer *in : {&key, &uid, &value, &serial, &payload})
            EXPECT_TRUE(in->untouchedBefore());
    }
    // The version text: at most 32 bytes, here its 15.
    GuardedBuffer version(15);
    EXPECT_EQ(MF_GetDLL_Ver(version.text()), STATUS_OK);
    EXPECT_STREQ(version.text(), "QUELT API v1.0");
}

}  // namespace
