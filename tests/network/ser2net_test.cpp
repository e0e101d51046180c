// The library's network links against a real ser2net in front of quelt-sim's pseudo-terminal: the same card
// work as on the pseudo-terminal directly, the line set over RFC 2217, and a server that restarts or dies.
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

#include "bench/ser2net_process.h"
#include "tests/support/card_cycle.h"
#include "tests/support/sim_process.h"

using namespace quelt::test;
using quelt::bench::Ser2netProcess;
using Clock = std::chrono::steady_clock;

namespace {

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Every block of the card, read sector by sector with the transport key, four blocks a frame.
Bytes ReadWholeCard(unsigned blocks)
{
    Bytes card;
    const Bytes uid = SelectCard();
    for (unsigned first = 0; first < blocks;) {
        const unsigned sectorBlocks = first < 128 ? 4 : 16;
        Authenticate(first, uid);
        for (unsigned block = first; block < first + sectorBlocks; block += 4) {
            const Bytes data = ReadBlocks(block, 4);
            card.insert(card.end(), data.begin(), data.end());
        }
        first += sectorBlocks;
    }
    return card;
}

class OverSer2net : public ::testing::TestWithParam<std::string> {
protected:
    // quelt-sim with `options`, behind a ser2net that configures its line at `serverBaud`.
    void Start(const std::vector<std::string> &options = {}, unsigned serverBaud = 115200)
    {
        sim = std::make_unique<SimProcess>(options);
        ASSERT_FALSE(sim->path().empty()) << sim->errors();
        server = std::make_unique<Ser2netProcess>(sim->path(), serverBaud);
        ASSERT_TRUE(server->started()) << server->log();
    }
    std::string Name() const { return GetParam() == "tcp" ? server->TcpName() : server->Rfc2217Name(); }
    void Open(unsigned baud = 115200) { ASSERT_EQ(MF_InitComm(Name().c_str(), baud), 0) << Name(); }
    void TearDown() override
    {
        MF_ExitComm();
        server.reset();
        if (sim) {
            EXPECT_EQ(sim->Stop(SIGTERM), 0) << sim->errors();
        }
    }

    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<Ser2netProcess> server;
};

TEST_P(OverSer2net, ACardCycleRunsAsOnThePseudoTerminal)
{
    Start();
    Open();
    RunCardCycle();
}

TEST_P(OverSer2net, DumpsAreByteForByteThoseOfThePseudoTerminal)
{
    for (const auto &[kind, blocks] : {std::pair<std::string, unsigned>{"1k", 64}, {"4k", 256}}) {
        SCOPED_TRACE(kind);
        Start({"--card", kind});
        // The pseudo-terminal first: ser2net opens the device only while a client is connected.
        ASSERT_EQ(MF_InitComm(sim->path().c_str(), 115200), 0);
        const Bytes direct = ReadWholeCard(blocks);
        ASSERT_EQ(MF_ExitComm(), 0);
        Open();
        EXPECT_EQ(Hex(ReadWholeCard(blocks)), Hex(direct));
        TearDown();
    }
}

TEST_P(OverSer2net, FramesFullOfFFRoundTrip)
{
    Start();
    Open();
    const Bytes uid = SelectCard();
    Authenticate(4, uid, kTransportKey);  // the key is six 0xFF bytes
    const Bytes ones(48, 0xFF);
    ASSERT_EQ(MF_Write(0, 4, 3, ones.data()), 0);
    EXPECT_EQ(Hex(ReadBlocks(4, 3)), Hex(ones));
    const unsigned char serial[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(MF_SetDeviceSNR(0, serial), 0);
    unsigned char back[254] = {};
    ASSERT_EQ(MF_GetDeviceSNR(0, back), 0);
    EXPECT_EQ(Hex(back, 8), Hex(serial, 8));
}

TEST_P(OverSer2net, TheNextCallConnectsAgainAfterTheServerRestarted)
{
    Start();
    Open();
    unsigned char atqa[2];
    ASSERT_EQ(MF_Request(0, 0, atqa), 0);
    server->Stop(SIGTERM);
    ASSERT_TRUE(server->Start()) << server->log();
    EXPECT_EQ(MF_Request(0, 0, atqa), 0) << "without a new MF_InitComm";
    SelectCard();
}

TEST_P(OverSer2net, AServerKilledDuringAnExchangeFailsItAtOnceAndTheLinkRecovers)
{
    // The reply would come after 5 s and the time-out after 10 s: the kill at 0.3 s is what ends the call.
    Start({"--delay", "5000"});
    Open();
    ASSERT_EQ(MF_SetRecvTimeout(10000), 0);
    Clock::time_point killed;
    std::thread killer([this, &killed] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        killed = Clock::now();
        server->Stop(SIGKILL);
    });
    unsigned char atqa[2];
    EXPECT_EQ(MF_Request(0, 0, atqa), ERR_COMM);
    killer.join();
    const long long elapsed = MillisecondsSince(killed);
    EXPECT_LT(elapsed, 2000) << "ended by the broken connection, not by the 10 s time-out";
    ASSERT_TRUE(server->Start()) << server->log();
    EXPECT_EQ(MF_Request(0, 0, atqa), 0) << "the next call connects again";
}

INSTANTIATE_TEST_SUITE_P(Transports, OverSer2net, ::testing::Values("tcp", "rfc2217"),
                         [](const auto &info) { return info.param; });

// ser2net is configured for 115200 and the emulator's line runs at 9600: only a client that sets the rate
// reaches the reader.
TEST(Rfc2217, TheOpenSetsTheLineRate)
{
    SimProcess sim({"--baud", "9600"});
    ASSERT_FALSE(sim.path().empty()) << sim.errors();
    unsigned char atqa[2];
    {
        Ser2netProcess server(sim.path(), 115200);
        ASSERT_TRUE(server.started()) << server.log();
        ASSERT_EQ(MF_InitComm(server.TcpName().c_str(), 9600), 0);
        ASSERT_EQ(MF_SetRecvTimeout(500), 0);
        EXPECT_NE(MF_Request(0, 0, atqa), 0) << "raw TCP leaves the line at the server's 115200";
        EXPECT_EQ(MF_ExitComm(), 0);
    }
    // A server of its own: ser2net refuses a second client while the first one's device is still open.
    Ser2netProcess server(sim.path(), 115200);
    ASSERT_TRUE(server.started()) << server.log();
    ASSERT_EQ(MF_InitComm(server.Rfc2217Name().c_str(), 9600), 0);
    EXPECT_EQ(MF_Request(0, 0, atqa), 0);
    EXPECT_EQ(Hex(atqa, 2), "04 00");
    EXPECT_EQ(MF_ExitComm(), 0);
    EXPECT_EQ(sim.Stop(SIGTERM), 0) << sim.errors();
}

}  // namespace
