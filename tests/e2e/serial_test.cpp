// The library against quelt-sim on its pseudo-terminal, a real serial device: the card cycle, refusals, a
// 7-byte UID, the key store, every reader command, each fault as the serial path reports it, and byte pacing.
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>

#include "tests/support/card_cycle.h"
#include "tests/support/sim_process.h"

using namespace quelt::test;

namespace {

// Holds at most one emulator process at a time in `sim`, while the library's open port is state
// shared by the whole program. A test calls Start before its first library call; TearDown then
// closes the port and expects the emulator to end with 0, even when an assertion has ended the
// test early.
class SerialSim : public ::testing::Test {
protected:
    // Starts quelt-sim with `options` and opens its device at `baud` (the rate of its --baud, where given);
    // `timeoutMs` is the library's receive time-out.
    void Start(const std::vector<std::string> &options, unsigned timeoutMs = 3000, unsigned baud = 115200)
    {
        sim = std::make_unique<SimProcess>(options);
        ASSERT_FALSE(sim->path().empty()) << "quelt-sim did not start: " << sim->errors();
        ASSERT_EQ(MF_InitComm(sim->path().c_str(), baud), 0) << sim->path();
        ASSERT_EQ(MF_SetRecvTimeout(timeoutMs), 0);
    }
    void TearDown() override
    {
        MF_ExitComm();
        if (sim) {
            EXPECT_EQ(sim->Stop(SIGTERM), 0) << sim->errors();
        }
    }
    std::unique_ptr<SimProcess> sim;
};

TEST_F(SerialSim, WholeCardCycle)
{
    Start({});
    RunCardCycle();
}

TEST_F(SerialSim, WrongKeyFailsAuthenticationAndTheCardMustBeSelectedAgain)
{
    Start({});
    Bytes uid = SelectCard();
    const unsigned char wrong[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(MF_LoadKey(0, wrong), 0);
    EXPECT_EQ(MF_Authentication(0, 0, 4, uid.data()), kAuthFailed);
    unsigned char data[16];
    EXPECT_EQ(MF_Read(0, 4, 1, data), kNoCard);
    SelectCard();
    Authenticate(4, uid);
}

TEST_F(SerialSim, AccessBitsRefuseAWriteToAReadOnlyBlock)
{
    Start({});
    Bytes uid = SelectCard();
    Authenticate(4, uid);
    // Block 4 read-only (010), blocks 5 and 6 open (000), the trailer as in transport (001).
    Bytes trailer = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0x07,
                     0x81, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The access bits sit in bytes 6 to 8 and are stored twice, plain and inverted. In 0x81 the
    // high digit 8 sets C3 for the trailer and the low digit 1 sets C2 for block 4; the E of 0xEF
    // and the 7 of 0x07 are their complements. A changed bit needs its complement changed too.
    ASSERT_EQ(MF_Write(0, 7, 1, trailer.data()), 0);
    Bytes block(16, 0x42);
    EXPECT_EQ(MF_Write(0, 5, 1, block.data()), 0);
    EXPECT_EQ(MF_Write(0, 4, 1, block.data()), kNotPermitted);
    SelectCard();
    Authenticate(4, uid);
    EXPECT_EQ(Hex(ReadBlocks(4, 1)), Hex(Bytes(16, 0))) << "the refused write changed nothing";
    // Key A reads back as six zero bytes although FF was written; the access bytes and key B come
    // back as stored.
    EXPECT_EQ(Hex(ReadBlocks(7, 1)), "00 00 00 00 00 00 EF 07 81 69 FF FF FF FF FF FF");
}

TEST_F(SerialSim, SevenByteUidIsFinishedThroughTheRawCommand)
{
    Start({"--uid", "04112233445566"});
    unsigned char atqa[2], uid[4];
    ASSERT_EQ(MF_Request(0, 1, atqa), 0);
    EXPECT_EQ(Hex(atqa, 2), "44 00");
    ASSERT_EQ(MF_Anticoll(0, uid), 0);
    EXPECT_EQ(Hex(uid, 4), "88 04 11 22") << "cascade tag, then the first three UID bytes";
    EXPECT_EQ(MF_Select(0, uid), STATUS_UID_NOT_COMPLETE);

    unsigned char reply[255], length = 0;
    // MF_Select stops after the first level, so the second goes out as raw commands. Each answer
    // puts a 00 ahead of its data: here the four remaining UID bytes, after the select the card's
    // one-byte SAK.
    const unsigned char anticollLevel2[2] = {0x32, 0x95};
    ASSERT_EQ(MF_GeneralCMD(0, anticollLevel2, 2, reply, &length), 0);
    EXPECT_EQ(Hex(reply, length), "00 33 44 55 66");
    const unsigned char selectLevel2[6] = {0x33, 0x95, 0x33, 0x44, 0x55, 0x66};
    ASSERT_EQ(MF_GeneralCMD(0, selectLevel2, 6, reply, &length), 0);
    EXPECT_EQ(Hex(reply, length), "00 08");

    // Authentication takes the four UID bytes of the last level, not the four from MF_Anticoll,
    // whose first byte is the cascade tag.
    Authenticate(0, {0x33, 0x44, 0x55, 0x66});
    // Seven bytes print as seven pairs and six spaces, 7 * 2 + 6 = 20 characters, so only the UID
    // at the start of block 0 is compared.
    EXPECT_EQ(Hex(ReadBlocks(0, 1)).substr(0, 20), "04 11 22 33 44 55 66");
}

TEST_F(SerialSim, KeysKeptInEeSurviveAReset)
{
    Start({});
    Bytes uid = SelectCard();
    Authenticate(4, uid);
    const unsigned char key[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    Bytes trailer = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xFF, 0x07,
                     0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(MF_Write(0, 7, 1, trailer.data()), 0);
    ASSERT_EQ(MF_StoreKeyToEE(0, 0, 1, key), 0);
    ASSERT_EQ(MF_DeviceReset(0), 0);

    SelectCard();
    // The slot that was not rewritten is tried first as a control: its refusal proves that the
    // card now wants the new key, so the success below must come from what slot 0/1 kept.
    ASSERT_EQ(MF_LoadKeyFromEE(0, 0, 2), 0);
    EXPECT_EQ(MF_Authentication(0, 0, 4, uid.data()), kAuthFailed) << "slot 0/2 holds the transport key";
    SelectCard();
    ASSERT_EQ(MF_LoadKeyFromEE(0, 0, 1), 0);
    EXPECT_EQ(MF_Authentication(0, 0, 4, uid.data()), 0) << "slot 0/1 kept the new key through the reset";
}

TEST_F(SerialSim, EveryReaderCommand)
{
    Start({"--version-text", "Test Reader 9", "--serial", "0102030405060708"}, 300);
    char text[256] = {};
    ASSERT_EQ(MF_GetDevice_Ver(0, text), 0);
    EXPECT_STREQ(text, "Test Reader 9");

    unsigned char serial[254] = {};
    ASSERT_EQ(MF_GetDeviceSNR(0, serial), 0);
    EXPECT_EQ(Hex(serial, 8), "01 02 03 04 05 06 07 08");
    const unsigned char newSerial[8] = {0xCA, 0xFE, 0, 0, 0, 0, 0x11, 0x13};
    ASSERT_EQ(MF_SetDeviceSNR(0, newSerial), 0);
    ASSERT_EQ(MF_GetDeviceSNR(0, serial), 0);
    EXPECT_EQ(Hex(serial, 8), "CA FE 00 00 00 00 11 13");

    EXPECT_EQ(MF_ControlLED(0, 1, 2), 0);
    EXPECT_EQ(MF_ControlBuzzer(0, 3), 0);
    EXPECT_EQ(MF_SetWiegandMode(0, 1, 0), 0);
    EXPECT_EQ(MF_SetDeviceBaud(0, 4), 0);
    EXPECT_EQ(MF_SetDeviceBaud(0, 9), 0x06) << "a selector the reader does not have";

    unsigned char atqa[2];
    EXPECT_EQ(MF_SetRF_OFF(0), 0);
    EXPECT_EQ(MF_Request(0, 0, atqa), kNoCard) << "no card answers with the field off";
    EXPECT_EQ(MF_SetRF_ON(0), 0);
    EXPECT_EQ(MF_Request(0, 0, atqa), 0);
    EXPECT_EQ(MF_DeviceReset(0), 0);

    unsigned char address = 0xEE;
    ASSERT_EQ(MF_GetDeviceAddr(0, &address), 0);
    EXPECT_EQ(address, 0);
    // The address change comes last because the calls above all use address 0, which goes
    // unanswered from here on. The next call therefore waits out the whole time-out, one reason
    // for keeping it at 300 ms.
    ASSERT_EQ(MF_SetDeviceAddr(0, 5), 0);
    EXPECT_EQ(MF_GetDeviceAddr(0, &address), ERR_COMM) << "address 0 is no longer answered";
    ASSERT_EQ(MF_GetDeviceAddr(5, &address), 0);
    EXPECT_EQ(address, 5);
}

TEST_F(SerialSim, ThePortCanBeClosedAndOpenedAgain)
{
    Start({});
    char text[256];
    ASSERT_EQ(MF_GetDevice_Ver(0, text), 0);
    ASSERT_EQ(MF_ExitComm(), 0);
    ASSERT_EQ(MF_InitComm(sim->path().c_str(), 9600), 0);
    EXPECT_EQ(MF_GetDevice_Ver(0, text), 0);
    EXPECT_STREQ(text, "quelt-sim 1.0");
}

TEST_F(SerialSim, NoCardInTheField)
{
    Start({"--card", "none"});
    unsigned char atqa[2];
    EXPECT_EQ(MF_Request(0, 0, atqa), kNoCard);
}

struct FaultCase {
    const char *behaviour;
    std::vector<std::string> options;
    int status;
};

TEST_F(SerialSim, EachFaultAsTheSerialPathReportsIt)
{
    const FaultCase cases[] = {
        {"noise before the start byte is skipped", {"--noise", "40"}, 0},
        {"a zero-length frame is skipped", {"--empty-frames"}, 0},
        {"the 0xA2 start is accepted", {"--alt-start"}, 0},
        {"a corrupted check byte is a bad frame", {"--corrupt-every", "1"}, ERR_FRAME},
        {"a dropped reply is no reply", {"--drop-every", "1"}, ERR_COMM},
        {"a delay within the time-out is waited for", {"--delay", "100"}, 0},
        {"a delay past the time-out is no reply", {"--delay", "600"}, ERR_COMM},
        {"all of the harmless ones at once", {"--noise", "5", "--empty-frames", "--alt-start"}, 0},
    };
    for (const FaultCase &c : cases) {
        // Each case gets a fresh emulator, so no fault carries over. The table's delays of 100 and
        // 600 ms lie well to either side of this 300 ms time-out.
        Start(c.options, 300);
        char text[256] = {};
        EXPECT_EQ(MF_GetDevice_Ver(0, text), c.status) << c.behaviour;
        if (c.status == 0) {
            EXPECT_STREQ(text, "quelt-sim 1.0") << c.behaviour;
        }
        TearDown();
        // With `sim` empty, the fixture's own TearDown after the last case does not stop the same
        // emulator a second time.
        sim.reset();
    }
}

TEST_F(SerialSim, EveryNthCountsTheRequests)
{
    Start({"--corrupt-every", "3", "--drop-every", "4"}, 200);
    std::string seen;
    for (int i = 0; i < 8; ++i) {
        char text[256];
        // Traced by request number: calls 1 and 2 use requests 1 and 2, and call 3 gets the
        // corrupted 3 (32). Call 4 resynchronises with 4, which is dropped (33). Call 5
        // resynchronises with 5 and gets the corrupted 6 (32); call 6 does so with 7 and loses 8
        // (33). Call 7 stops at the corrupted 9 (33), and call 8 succeeds with 10 and 11.
        seen += std::to_string(MF_GetDevice_Ver(0, text)) + " ";
    }
    // After each failure the library resynchronises first, and the emulator counts that request too: replies 5,
    // 7 and 10 answer it, the corrupted 9th fails the seventh call's resynchronisation (ERR_COMM).
    EXPECT_EQ(seen, "0 0 32 33 32 33 33 0 ");
}

// Replies held back past the time-out (every third one, 2.6 T late: past the time-out of the call after too): each
// call either fails or gets its own answer, never the late answer of the call before; and a write the reader
// refuses is never reported done.
TEST_F(SerialSim, ALateReplyIsNeverAnotherCallsAnswer)
{
    constexpr unsigned kTimeout = 250;
    Start({"--delay", "650", "--delay-every", "3"}, kTimeout);
    int failed = 0, answered = 0;
    for (int i = 0; i < 15; ++i) {
        SCOPED_TRACE(i);
        char text[256] = {};
        unsigned char serial[254] = {};
        const unsigned char block[16] = {0x5A};
        // The kinds of call rotate so that neighbours never expect the same answer: a late reply
        // taken by the next call would show as a wrong text, a wrong serial number or a write that
        // seems to succeed.
        switch (i % 3) {
        case 0: {
            const int status = MF_GetDevice_Ver(0, text);
            if (status == 0)
                EXPECT_STREQ(text, "quelt-sim 1.0");
            else
                EXPECT_EQ(status, ERR_COMM);
            (status == 0 ? answered : failed)++;
            break;
        }
        case 1: {
            const int status = MF_GetDeviceSNR(0, serial);
            if (status == 0)
                EXPECT_NE(std::string(reinterpret_cast<char *>(serial), 5), "quelt") << "the version's reply";
            else
                EXPECT_EQ(status, ERR_COMM);
            (status == 0 ? answered : failed)++;
            break;
        }
        default:
            // No card is selected: the reader refuses the write.
            EXPECT_NE(MF_Write(0, 0, 1, block), 0) << "a refused write reported done";
            break;
        }
    }
    // Only the ten version and serial calls of the 15 are counted. Both counters must move, or the
    // loop would have passed without meeting a late reply or without a call that got its answer.
    EXPECT_GT(failed, 0) << "the delays struck";
    EXPECT_GT(answered, 0) << "the link recovers after each";
}

// Returns the statuses of 24 version calls as one string, from an emulator of its own, so that one
// test can compare several runs. The 20 ms delay is far below the 150 ms time-out, so a delay
// alone fails no call and the result does not hang on timing.
std::string RandomFaultRun(const std::string &seed)
{
    SimProcess sim({"--random-faults", "0.5", "--seed", seed, "--delay", "20"});
    EXPECT_EQ(MF_InitComm(sim.path().c_str(), 115200), 0);
    MF_SetRecvTimeout(150);
    std::string run;
    for (int i = 0; i < 24; ++i) {
        char text[256];
        run += std::to_string(MF_GetDevice_Ver(0, text)) + " ";
    }
    MF_ExitComm();
    EXPECT_EQ(sim.Stop(SIGTERM), 0);
    return run;
}

TEST(SerialRandomFaults, TheSameSeedGivesTheSameStatuses)
{
    std::string first = RandomFaultRun("42");
    EXPECT_EQ(RandomFaultRun("42"), first);
    // Both kinds of failure must occur in the run, or two strings of zeros would pass as a
    // repeated fault sequence.
    EXPECT_NE(first.find("32"), std::string::npos) << first;
    EXPECT_NE(first.find("33"), std::string::npos) << first;
    EXPECT_NE(RandomFaultRun("43"), first);
}

// 10 bits a byte: a 15-block read is a 7-byte request and a 245-byte reply.
TEST_F(SerialSim, PacingHoldsEveryByteToTheBaudRate)
{
    Start({"--card", "4k", "--baud", "9600"}, 3000, 9600);
    Bytes uid = SelectCard();
    // On a 4K card the sectors from block 128 on have 16 blocks, so one authentication covers the
    // 15 data blocks 128 to 142. It is done before the clock starts, so only the read is timed.
    Authenticate(128, uid);
    auto start = std::chrono::steady_clock::now();
    ReadBlocks(128, 15);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    double lineTime = (7 + 245) * 10.0 / 9600 * 1000;  // 262.5 ms
    // The lower bound is the real check: without pacing the read would end far sooner than 257.5
    // ms. The upper one, 412.5 ms, leaves room for scheduling but catches line time charged twice.
    EXPECT_GE(elapsed.count(), lineTime - 5);
    EXPECT_LT(elapsed.count(), lineTime + 150);
}

}  // namespace
