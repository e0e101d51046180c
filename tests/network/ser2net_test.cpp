// The library's network links against a real ser2net in front of quelt-sim's pseudo-terminal: the same card
// work as on the pseudo-terminal directly, the line set over RFC 2217, and a server that restarts or dies.
#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "bench/ser2net_process.h"
#include "tests/support/card_cycle.h"
#include "tests/support/sim_process.h"

using namespace quelt::test;
using quelt::bench::LoopbackAddress;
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

// A TCP proxy in front of a server, one client at a time, that can hold back what the server sends, as a network
// that stalls does: StallNext(ms) holds the next bytes from the server, and every byte after them, until `ms`
// after they came. A client that goes takes its connection to the server, and whatever was held, with it.
class StallingProxy {
public:
    explicit StallingProxy(const std::string &serverName)
        : serverPort_(static_cast<unsigned>(std::stoul(serverName.substr(serverName.rfind(':') + 1)))),
          scheme_(serverName.substr(0, serverName.find(':')))
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = LoopbackAddress(0);
        socklen_t length = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener_, 4);
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~StallingProxy()
    {
        stopping_ = true;
        thread_.join();
        close(listener_);
    }
    std::string Name() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
    void StallNext(int ms) { stallMs_ = ms; }

private:
    struct Held {
        Clock::time_point until;
        std::vector<std::uint8_t> bytes;
    };

    void Serve()
    {
        while (!stopping_) {
            pollfd p = {listener_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = LoopbackAddress(serverPort_);
            if (connect(server, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
                Carry(client, server);
            close(server);
            close(client);
        }
    }

    // Until either side goes or the proxy stops.
    void Carry(int client, int server)
    {
        std::deque<Held> held;
        while (!stopping_) {
            int wait = 20;
            if (!held.empty()) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(held.front().until - Clock::now());
                wait = std::max(0, std::min(wait, static_cast<int>(left.count()) + 1));
            }
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            poll(p, 2, wait);
            std::uint8_t buffer[4096];
            if (p[0].revents != 0) {
                const ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0 || send(server, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                    return;
            }
            if (p[1].revents != 0) {
                const ssize_t n = recv(server, buffer, sizeof buffer, 0);
                if (n <= 0)
                    return;
                Clock::time_point until = Clock::now() + std::chrono::milliseconds(stallMs_.exchange(0));
                if (!held.empty() && held.back().until > until)
                    until = held.back().until;  // the order of the bytes is kept
                held.push_back({until, std::vector<std::uint8_t>(buffer, buffer + n)});
            }
            while (!held.empty() && held.front().until <= Clock::now()) {
                const std::vector<std::uint8_t> &bytes = held.front().bytes;
                if (send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
                    return;
                held.pop_front();
            }
        }
    }

    unsigned serverPort_;
    std::string scheme_;
    int listener_ = -1;
    unsigned port_ = 0;
    std::atomic<int> stallMs_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Replies held back on the network just past the time-out, past twice the time-out and ten times it: the call
// whose reply is late fails or gets it, and every later call gets its own answer, never the late one: reads of
// other blocks their own blocks' bytes, and a write the card refuses is never reported done.
TEST_P(OverSer2net, AReplyHeldUpOnTheNetworkIsNeverAnotherCallsAnswer)
{
    constexpr int kTimeout = 500;
    Start();
    StallingProxy proxy(Name());
    ASSERT_EQ(MF_InitComm(proxy.Name().c_str(), 115200), 0);
    ASSERT_EQ(MF_SetRecvTimeout(kTimeout), 0);
    const Bytes uid = SelectCard();
    Authenticate(4, uid);
    auto pattern = [](unsigned block) { return Bytes(16, static_cast<std::uint8_t>(0x11 * block)); };
    for (unsigned block = 4; block < 7; ++block)
        ASSERT_EQ(MF_Write(0, block, 1, pattern(block).data()), 0);

    // A read that fails or holds the block's own bytes; returns its status.
    auto read = [&](unsigned block) {
        Bytes data(16, 0xEE);
        const int status = MF_Read(0, block, 1, data.data());
        if (status == 0)
            EXPECT_EQ(Hex(data), Hex(pattern(block))) << "block " << block << " holds another call's bytes";
        else
            EXPECT_EQ(status, ERR_COMM) << "block " << block;
        return status;
    };
    for (const int stall : {kTimeout + 100, 2 * kTimeout + 100, 10 * kTimeout}) {
        SCOPED_TRACE("held back " + std::to_string(stall) + " ms");
        proxy.StallNext(stall);
        EXPECT_EQ(read(4), ERR_COMM) << "its reply was held back past the time-out";
        const Bytes zeros(16, 0x00);
        EXPECT_NE(MF_Write(0, 0, 1, zeros.data()), 0) << "the refused write of block 0 reported done";
        // The card fell back to rest at the refusal.
        EXPECT_EQ(Hex(SelectCard(0)), Hex(uid));
        EXPECT_EQ(MF_LoadKey(0, kTransportKey), 0);
        EXPECT_EQ(MF_Authentication(0, 0, 4, uid.data()), 0);
        read(5);
        EXPECT_EQ(read(6), 0) << "the link is back in step";
        EXPECT_EQ(read(4), 0);
    }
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
