// The reader's process dies in the middle of an exchange: the call ends with ERR_COMM as soon as the line
// hangs up, long before its 3000 ms time-out; MF_ExitComm still closes the port; MF_InitComm on a new reader
// recovers. Cases: quelt-responder going silent at fixed points of its reply, and quelt-sim killed while it
// delays its reply or while it paces one out at 1200 baud.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_process.h"
#include "quelt.h"

using quelt::bench::ChildProcess;
using Clock = std::chrono::steady_clock;

namespace {

struct PlugCase {
    const char *name;
    std::vector<std::string> reader;  // the program and its options
    unsigned baud;                    // the host's rate: the emulator's --baud, where it has one
    int killAfterMs;                  // after the call has begun
    bool selectCard;                  // so that the emulator's reply is the whole block
};

const PlugCase kCases[] = {
    {"before the reply", {QUELT_RESPONDER, "--hang-after", "0"}, 115200, 100, false},
    {"after the start byte and address", {QUELT_RESPONDER, "--hang-after", "2"}, 115200, 100, false},
    {"in the middle of the payload", {QUELT_RESPONDER, "--hang-after", "10"}, 115200, 100, false},
    {"emulator delaying its reply", {QUELT_SIM, "--delay", "2000"}, 115200, 100, false},
    // The request takes 58 ms to arrive at 1200 baud and the 21-byte reply 175 ms more.
    {"emulator pacing out its reply", {QUELT_SIM, "--baud", "1200"}, 1200, 120, true},
};

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Selects the emulator's card and authenticates the sector of block 4 with the transport key.
void AuthenticateBlock4()
{
    unsigned char atqa[2];
    unsigned char uid[4];
    const unsigned char key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(MF_Request(0, 0, atqa), STATUS_OK);
    ASSERT_EQ(MF_Anticoll(0, uid), STATUS_OK);
    ASSERT_EQ(MF_Select(0, uid), STATUS_OK);
    ASSERT_EQ(MF_LoadKey(0, key), STATUS_OK);
    ASSERT_EQ(MF_Authentication(0, 0, 4, uid), STATUS_OK);
}

// A card read through a fresh emulator works after everything that came before.
void ExpectRecovery()
{
    ChildProcess sim({QUELT_SIM});
    const std::string port = sim.readLine();
    ASSERT_FALSE(port.empty());
    ASSERT_EQ(MF_InitComm(port.c_str(), 115200), STATUS_OK);
    ASSERT_NO_FATAL_FAILURE(AuthenticateBlock4());
    unsigned char block[16];
    EXPECT_EQ(MF_Read(0, 4, 1, block), STATUS_OK);
    EXPECT_EQ(MF_ExitComm(), STATUS_OK);
}

TEST(PullThePlug, ReaderKilledMidExchangeGivesErrCommPromptlyAndTheLinkRecovers)
{
    for (const PlugCase &c : kCases) {
        SCOPED_TRACE(c.name);
        {
            ChildProcess reader(c.reader);
            const std::string port = reader.readLine();
            ASSERT_FALSE(port.empty());
            // A pseudo-terminal carries bytes at once: the emulator does the pacing, and hears the host only at
            // the rate of its --baud.
            ASSERT_EQ(MF_InitComm(port.c_str(), c.baud), STATUS_OK);
            if (c.selectCard) {
                ASSERT_NO_FATAL_FAILURE(AuthenticateBlock4());
            }
            const Clock::time_point start = Clock::now();
            std::thread killer([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.killAfterMs));
                reader.kill();
            });
            unsigned char block[16];
            std::fill(std::begin(block), std::end(block), 0xEE);
            const int status = MF_Read(0, 4, 1, block);
            const long long elapsed = MillisecondsSince(start);
            killer.join();
            std::printf("%s: status 0x%02X after %lld ms, the reader killed at %d ms\n", c.name, status, elapsed,
                        c.killAfterMs);
            EXPECT_EQ(status, ERR_COMM);
            EXPECT_GE(elapsed, c.killAfterMs - 5) << "the call ended before the reader was killed";
            EXPECT_LT(elapsed, c.killAfterMs + 500) << "the hang-up was not noticed promptly";
            for (unsigned char byte : block)
                EXPECT_EQ(byte, 0xEE) << "output written on an error";
            // The port is dead but still ours: closing it works once, and a call on it fails at once.
            EXPECT_EQ(MF_ExitComm(), STATUS_OK);
            EXPECT_EQ(MF_ExitComm(), ERR_PORT);
            const Clock::time_point after = Clock::now();
            EXPECT_EQ(MF_Read(0, 4, 1, block), ERR_COMM);
            EXPECT_LT(MillisecondsSince(after), 50);
        }
        ExpectRecovery();
    }
}

TEST(PullThePlug, ExitCommIsNotNeededBeforeReinitialising)
{
    ChildProcess first({QUELT_SIM});
    const std::string port = first.readLine();
    ASSERT_EQ(MF_InitComm(port.c_str(), 115200), STATUS_OK);
    first.kill();
    unsigned char atqa[2];
    EXPECT_EQ(MF_Request(0, 0, atqa), ERR_COMM);
    // The dead port is closed by the next MF_InitComm, which opens the new emulator.
    ExpectRecovery();
}

}  // namespace
