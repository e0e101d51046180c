// The library's USB path end to end: the stand-in packet library, with the emulator inside it, answers the
// card cycle and shows each fault as the USB path reports it. QUELT_SIM_ARGS picks the emulator's options; a
// change of it, seen at the next packet write, starts a fresh emulator.
#include <cstdlib>
#include <gtest/gtest.h>

#include "tests/support/card_cycle.h"

using namespace quelt::test;

namespace {

// Only sets the options and switches the link to USB; no emulator starts until the next packet
// write. The final 1 lets setenv replace the value left by an earlier test.
void UseSim(const char *options)
{
    ASSERT_EQ(setenv("QUELT_SIM_ARGS", options, 1), 0);
    ASSERT_EQ(MF_InitComm("USB", 0), 0);
}

TEST(UsbSim, WholeCardCycle)
{
    UseSim("");
    RunCardCycle();
}

TEST(UsbSim, ALongReplyComesInFourPayloadPackets)
{
    UseSim("--card 4k");
    Bytes uid = SelectCard();
    Authenticate(240, uid);
    Bytes data(16 * 15);
    // The 240 bytes run from 0 to 239 without a repeat, so a lost, doubled or swapped packet
    // changes the comparison below.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(MF_Write(0, 240, 15, data.data()), 0) << "a 243-byte request in five packets";
    EXPECT_EQ(Hex(ReadBlocks(240, 15)), Hex(data)) << "a 241-byte payload";
}

TEST(UsbSim, SevenByteUid)
{
    UseSim("--uid 04A1A2A3A4A5A6 --card mini");
    unsigned char atqa[2], uid[4], reply[255], length = 0;
    ASSERT_EQ(MF_Request(0, 0, atqa), 0);
    EXPECT_EQ(Hex(atqa, 2), "44 00");
    ASSERT_EQ(MF_Anticoll(0, uid), 0);
    EXPECT_EQ(MF_Select(0, uid), STATUS_UID_NOT_COMPLETE);
    // The second anticollision is skipped because the UID is known from the options: A3 to A6 are
    // its last four bytes.
    const unsigned char selectLevel2[6] = {0x33, 0x95, 0xA3, 0xA4, 0xA5, 0xA6};
    ASSERT_EQ(MF_GeneralCMD(0, selectLevel2, 6, reply, &length), 0);
    EXPECT_EQ(Hex(reply, length), "00 09");
}

struct FaultCase {
    const char *behaviour;
    const char *options;
    int status;
};

TEST(UsbSim, EachFaultAsTheUsbPathReportsIt)
{
    const FaultCase cases[] = {
        {"noise before the header is a bad frame: there is no hunting", "--noise 3", ERR_FRAME},
        {"a zero-length frame is a bad frame", "--empty-frames", ERR_FRAME},
        {"the 0xA2 start is accepted", "--alt-start", 0},
        {"a corrupted check byte is a bad frame", "--corrupt-every 1", ERR_FRAME},
        {"a dropped reply is no reply", "--drop-every 1", ERR_COMM},
        {"a delay is waited for", "--delay 50", 0},
    };
    for (const FaultCase &c : cases) {
        UseSim(c.options);
        char text[256] = {};
        EXPECT_EQ(MF_GetDevice_Ver(0, text), c.status) << c.behaviour;
        // Clearing the options brings a fresh, faultless emulator, so a failure here can only come
        // from something the library kept from the faulty exchange.
        UseSim("");
        EXPECT_EQ(MF_GetDevice_Ver(0, text), 0) << "after " << c.behaviour << ", the next exchange starts afresh";
    }
}

TEST(UsbSim, RandomFaultsRepeatForTheSameSeed)
{
    auto run = [](const char *options) {
        char text[256];
        // The detour through empty options is needed for the second run: the same options set
        // twice are no change, so the old emulator would carry on in the middle of its random
        // sequence. The version call supplies the packet write at which the change is seen.
        UseSim("");
        EXPECT_EQ(MF_GetDevice_Ver(0, text), 0) << "the stand-in sees the change at a packet write";
        UseSim(options);
        std::string statuses;
        for (int i = 0; i < 30; ++i)
            statuses += std::to_string(MF_GetDevice_Ver(0, text)) + " ";
        return statuses;
    };
    std::string first = run("--random-faults 0.5 --seed 9");
    EXPECT_EQ(run("--random-faults 0.5 --seed 9"), first);
    EXPECT_NE(first.find("32"), std::string::npos) << first;
}

TEST(UsbSim, MalformedOptionsLeaveNoReader)
{
    // The switch to USB still succeeds with these options; the failure appears only at the first
    // exchange, as a missing reply.
    UseSim("--card 9k");
    char text[256];
    EXPECT_EQ(MF_GetDevice_Ver(0, text), ERR_COMM);
}

}  // namespace
