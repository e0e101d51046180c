// Network links against scripted servers: malformed names, a server that says nothing, one that confirms another
// rate or refuses the COM port option, and hostile ones. Each ends in a clear status within its bound, and no
// socket is left open behind it.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "quelt.h"
#include "tests/network/scripted_server.h"
#include "tests/support/pty_peer.h"

using namespace quelt::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, DONT = 254, NOP = 241;

int OpenDescriptors()
{
    int count = 0;
    DIR *directory = opendir("/proc/self/fd");
    while (readdir(directory) != nullptr)
        ++count;
    closedir(directory);
    return count;
}

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Request in wake-up mode, the ATQA in reply.
const Bytes kRequest = {0x31, 0x52};
// The initial per-byte allowance (1 ms) for the longest frame (260 bytes).
constexpr int kMaxFrameAllowanceMs = 260;

int Exchange(quelt_link *link)
{
    unsigned char reply[255], length = 0;
    return quelt_general_cmd(link, 0, kRequest.data(), static_cast<unsigned>(kRequest.size()), reply, &length);
}

class NetworkLink : public ::testing::Test {
protected:
    void SetUp() override { descriptors = OpenDescriptors(); }
    void TearDown() override { EXPECT_EQ(OpenDescriptors(), descriptors) << "a socket was left open"; }
    int descriptors = 0;
};

TEST_F(NetworkLink, MalformedNamesFailTheOpenAndSendNothing)
{
    ScriptedServer server([](int) {});
    const std::string port = std::to_string(server.port());
    for (const std::string &name : std::vector<std::string>{
             "tcp://127.0.0.1", "tcp://127.0.0.1:", "tcp://127.0.0.1:0", "tcp://127.0.0.1:70000", "tcp://:" + port,
             "rfc2217://[::1:" + port, "rfc2217://127.0.0.1:" + port + ":9600", "tcp://127.0.0.1:" + port + "x"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(MF_InitComm(name.c_str(), 9600), ERR_PORT);
        quelt_link *link = nullptr;
        EXPECT_EQ(quelt_open(name.c_str(), 9600, &link), ERR_PORT);
        EXPECT_EQ(link, nullptr);
    }
    unsigned char atqa[2];
    EXPECT_EQ(MF_Request(0, 0, atqa), ERR_COMM) << "a failed open leaves nothing to exchange on";
    EXPECT_EQ(MF_ExitComm(), ERR_PORT);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(NetworkLink, NoServerListeningFailsTheOpen)
{
    unsigned port;
    {
        ScriptedServer gone([](int) {});
        port = gone.port();
    }
    for (const char *scheme : {"tcp", "rfc2217"}) {
        const std::string name = std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(MF_InitComm(name.c_str(), 9600), ERR_PORT) << name;
    }
}

TEST_F(NetworkLink, ASilentServerFailsTheExchangeAtTheReceiveTimeOut)
{
    ScriptedServer server([&](int c) { ReceiveFor(c, 2500); });
    quelt_link *link = nullptr;
    ASSERT_EQ(quelt_open(server.Name("tcp").c_str(), 9600, &link), 0);
    ASSERT_EQ(quelt_set_recv_timeout(link, 400), 0);
    const auto start = Clock::now();
    EXPECT_EQ(Exchange(link), ERR_COMM);
    const long long elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 400);
    EXPECT_LT(elapsed, 1000);
    EXPECT_EQ(quelt_close(link), 0);
}

TEST_F(NetworkLink, AnRfc2217OpenWithoutAnswersFailsWithinTheConnectBound)
{
    ScriptedServer server([&](int c) { ReceiveFor(c, 4000); });
    const auto start = Clock::now();
    EXPECT_EQ(MF_InitComm(server.Name("rfc2217").c_str(), 9600), ERR_PORT);
    const long long elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 2900);
    EXPECT_LT(elapsed, 3500);
}

struct SetUpCase {
    const char *behaviour;
    ScriptedServer::Script script;
    int status;
};

TEST_F(NetworkLink, TheRfc2217OpenChecksEveryAnswer)
{
    const SetUpCase cases[] = {
        {"a server that confirms the rate opens",
         [](int c) {
             AgreeToComPort(c, 9600);
             ReceiveFor(c, 300);
         },
         STATUS_OK},
        {"a server that confirms another rate fails the open",
         [](int c) {
             AgreeToComPort(c, 19200);
             ReceiveFor(c, 300);
         },
         ERR_PORT},
        {"a server that refuses the COM port option fails the open",
         [](int c) {
             ReceiveFor(c, 100);
             Send(c, {IAC, DONT, 44});
             ReceiveFor(c, 300);
         },
         ERR_PORT},
        {"a server that closes during the set-up fails the open", [](int c) { ReceiveFor(c, 100); }, ERR_PORT},
    };
    for (const SetUpCase &c : cases) {
        SCOPED_TRACE(c.behaviour);
        ScriptedServer server(c.script);
        const auto start = Clock::now();
        quelt_link *link = nullptr;
        EXPECT_EQ(quelt_open(server.Name("rfc2217").c_str(), 9600, &link), c.status);
        EXPECT_LT(MillisecondsSince(start), 1000) << "a clear answer ends the wait";
        if (link != nullptr) {
            EXPECT_EQ(quelt_close(link), 0);
        }
    }
}

TEST_F(NetworkLink, TheRfc2217OpenSendsTheLineSettings)
{
    Bytes sent;
    {
        ScriptedServer server([&](int c) { sent = AgreeToComPort(c, 115200); });
        quelt_link *link = nullptr;
        ASSERT_EQ(quelt_open(server.Name("rfc2217").c_str(), 115200, &link), 0);
        EXPECT_EQ(quelt_close(link), 0);
    }
    EXPECT_EQ(Hex(sent), "FF FB 2C FF FB 00 FF FB 03 FF FD 00 FF FD 03 "
                         "FF FA 2C 01 00 01 C2 00 FF F0 FF FA 2C 02 08 FF F0 FF FA 2C 03 01 FF F0 "
                         "FF FA 2C 04 01 FF F0 FF FA 2C 05 01 FF F0");
}

struct HostileCase {
    const char *behaviour;
    const char *scheme;
    // What the server does once the client's request is in; `stop` is true when the test is over.
    std::function<void(int, const ScriptedServer &)> reply;
    int status;
    long long atMostMs;  // the receive time-out is 500 ms: a stream that never ends must not hold the call
};

// A stream that goes on until the test is over or the client goes.
void Flood(int c, const ScriptedServer &server, const Bytes &chunk)
{
    while (!server.stopping()) {
        if (send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST_F(NetworkLink, HostileServersGetAClearErrorAndNoHang)
{
    const Bytes garbage(512, 0x55);
    Bytes iacStorm;
    for (int i = 0; i < 128; ++i)
        iacStorm.insert(iacStorm.end(), {IAC, NOP, IAC, WILL, static_cast<std::uint8_t>(i)});
    Bytes endless = {IAC, SB, 44, 107};
    const HostileCase cases[] = {
        {"garbage instead of a reply", "tcp", [&](int c, const ScriptedServer &s) { Flood(c, s, garbage); },
         ERR_COMM, 1500},
        {"an endless subnegotiation", "rfc2217",
         [&](int c, const ScriptedServer &s) {
             Send(c, endless);
             Flood(c, s, Bytes(512, 0x02));
         },
         ERR_COMM, 1500},
        {"a storm of Telnet commands", "rfc2217", [&](int c, const ScriptedServer &s) { Flood(c, s, iacStorm); },
         ERR_COMM, 1500},
        {"a connection reset in the middle of a frame", "tcp",
         [](int c, const ScriptedServer &) {
             Send(c, {0x02, 0x00, 0x11, 0x00, 0x01, 0x02});
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             Reset(c);
         },
         ERR_COMM, 300},
        {"a connection closed in the middle of a frame", "rfc2217",
         [](int c, const ScriptedServer &) {
             Send(c, {0x02, 0x00, 0x11, 0x00, IAC});
         },
         ERR_COMM, 300},
    };
    for (const HostileCase &c : cases) {
        SCOPED_TRACE(c.behaviour);
        const bool telnet = std::string(c.scheme) == "rfc2217";
        ScriptedServer *self = nullptr;
        ScriptedServer server([&](int connection) {
            if (telnet)
                AgreeToComPort(connection, 9600);
            ReceiveFor(connection, 80);  // the request
            c.reply(connection, *self);
        });
        self = &server;
        quelt_link *link = nullptr;
        ASSERT_EQ(quelt_open(server.Name(c.scheme).c_str(), 9600, &link), 0);
        ASSERT_EQ(quelt_set_recv_timeout(link, 500), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the open's settling
        const auto start = Clock::now();
        EXPECT_EQ(Exchange(link), c.status);
        EXPECT_LT(MillisecondsSince(start), c.atMostMs);
        EXPECT_EQ(quelt_close(link), 0);
    }
}

// Answers like a reader at address 0 until the client goes: the request that brings the line back in step (an
// unknown command) with the unknown-command status alone, every other request with status 0 and the ATQA 04 00.
void AnswerAsAReader(int c, const ScriptedServer &server, RequestReader &requests)
{
    while (!server.stopping() && !requests.closed()) {
        const std::optional<Bytes> request = requests.Next(50);
        if (request)
            Send(c, request->size() == 2 && (*request)[1] == 0x7E ? ReplyFrame(0, {0x07})
                                                                  : ReplyFrame(0, {0x00, 0x04, 0x00}));
    }
}

// A subnegotiation that never ends swallows everything after it: the call fails, and the next one connects again
// and gets its answer, instead of every later call failing until the link is closed.
TEST_F(NetworkLink, AnUnendedSubnegotiationFailsOneCallAndTheNextConnectsAgain)
{
    ScriptedServer *self = nullptr;
    ScriptedServer server([&](int c) {
        AgreeToComPort(c, 9600);
        RequestReader requests(c, true);
        if (self->connections() == 1 && requests.Next(2000))
            Send(c, {IAC, SB, 44, 107, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x07});
        AnswerAsAReader(c, *self, requests);
    });
    self = &server;
    quelt_link *link = nullptr;
    ASSERT_EQ(quelt_open(server.Name("rfc2217").c_str(), 9600, &link), 0);
    ASSERT_EQ(quelt_set_recv_timeout(link, 500), 0);
    unsigned char reply[255], length = 0;
    EXPECT_EQ(quelt_general_cmd(link, 0, kRequest.data(), 2, reply, &length), ERR_COMM);
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        length = 0;
        EXPECT_EQ(quelt_general_cmd(link, 0, kRequest.data(), 2, reply, &length), 0);
        EXPECT_EQ(Hex(Bytes(reply, reply + length)), "00 04 00");
    }
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(quelt_close(link), 0);
}

// After a failed call, a line that streams well-formed replies, none of them the answer to the resynchronising
// request, faster than their bytes' allowance: the hunt for that answer still ends within the time-out (and one
// frame's allowance), failing the call, instead of following the stream for as long as it lasts.
TEST_F(NetworkLink, AStreamOfOtherRepliesDoesNotHoldTheResynchronisation)
{
    constexpr int kTimeout = 300;
    constexpr int kStreamMs = 8000;
    ScriptedServer *self = nullptr;
    ScriptedServer server([&](int c) {
        RequestReader requests(c, false);
        if (self->connections() == 1) {
            requests.Next(2000);  // the first call's request, left unanswered
            ReceiveFor(c, 2000);
            return;
        }
        Bytes replies;
        for (int i = 0; i < 64; ++i) {
            const Bytes one = ReplyFrame(0, {0x00, 0x04, 0x00});
            replies.insert(replies.end(), one.begin(), one.end());
        }
        const auto begin = Clock::now();
        while (!self->stopping() && MillisecondsSince(begin) < kStreamMs) {
            pollfd p = {c, POLLOUT, 0};
            if (poll(&p, 1, 20) > 0 && send(c, replies.data(), replies.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN)
                return;
        }
    });
    self = &server;
    quelt_link *link = nullptr;
    ASSERT_EQ(quelt_open(server.Name("tcp").c_str(), 9600, &link), 0);
    ASSERT_EQ(quelt_set_recv_timeout(link, kTimeout), 0);
    unsigned char reply[255], length = 0;
    EXPECT_EQ(quelt_general_cmd(link, 0, kRequest.data(), 2, reply, &length), ERR_COMM);
    const auto start = Clock::now();
    EXPECT_EQ(quelt_general_cmd(link, 0, kRequest.data(), 2, reply, &length), ERR_COMM)
        << "no reply in the stream answers the resynchronisation";
    EXPECT_LT(MillisecondsSince(start), kTimeout * 26 / 10 + kMaxFrameAllowanceMs);
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(quelt_close(link), 0);
}

// A reply that dribbles in, each byte within the time-out of the one before, is bounded by one time-out from the
// request, not one per byte: the call fails at about T, far from the 3.2 T its last byte takes to come.
TEST_F(NetworkLink, ADribbledReplyFailsAtTheTimeOutFromTheRequest)
{
    constexpr int kTimeout = 2000, kPause = kTimeout * 8 / 10;
    ScriptedServer *self = nullptr;
    ScriptedServer server([&](int c) {
        RequestReader requests(c, false);
        if (self->connections() == 1 && requests.Next(2000)) {
            for (const Bytes &piece : std::vector<Bytes>{{0x02}, {0x00}, {0x03}, {0x00, 0x04, 0x00, 0x07}}) {
                if (requests.Next(kPause) || requests.closed())
                    break;  // the client gave up
                Send(c, piece);
            }
        }
        AnswerAsAReader(c, *self, requests);
    });
    self = &server;
    quelt_link *link = nullptr;
    ASSERT_EQ(quelt_open(server.Name("tcp").c_str(), 9600, &link), 0);
    ASSERT_EQ(quelt_set_recv_timeout(link, kTimeout), 0);
    const auto start = Clock::now();
    EXPECT_EQ(Exchange(link), ERR_COMM);
    const long long elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, kTimeout - 50);
    EXPECT_LT(elapsed, kTimeout * 26 / 10) << "one deadline for the whole reply";
    EXPECT_EQ(Exchange(link), 0) << "the next call connects again";
    EXPECT_EQ(quelt_close(link), 0);
}

// A server that stops reading while it still sends: once the socket buffers are full a write waits, and the call
// fails within its receive time-out, not after the serial rule's 100 ms a byte (25 s for the frame).
TEST_F(NetworkLink, AServerThatStopsReadingFailsTheCallWithinTheTimeOut)
{
    constexpr int kTimeout = 500;
    ScriptedServer *self = nullptr;
    ScriptedServer server([&](int c) {
        if (self->connections() > 1) {
            RequestReader requests(c, false);
            AnswerAsAReader(c, *self, requests);
            return;
        }
        const int small = 4096;
        setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        Bytes replies;
        for (int i = 0; i < 64; ++i) {
            const Bytes one = ReplyFrame(0, {0x00, 0x04, 0x00});
            replies.insert(replies.end(), one.begin(), one.end());
        }
        // As fast as the client takes them, until it goes.
        while (!self->stopping()) {
            pollfd p = {c, POLLOUT, 0};
            if (poll(&p, 1, 20) > 0 && send(c, replies.data(), replies.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN)
                return;
        }
    });
    self = &server;
    quelt_link *link = nullptr;
    ASSERT_EQ(quelt_open(server.Name("tcp").c_str(), 9600, &link), 0);
    ASSERT_EQ(quelt_set_recv_timeout(link, kTimeout), 0);
    const Bytes big(250, 0x30);
    unsigned char reply[255], length = 0;
    int status = 0;
    long long longest = 0, calls = 0;
    const auto begin = Clock::now();
    while (status == 0 && MillisecondsSince(begin) < 60000) {
        const auto start = Clock::now();
        status = quelt_general_cmd(link, 0, big.data(), static_cast<unsigned>(big.size()), reply, &length);
        longest = std::max(longest, MillisecondsSince(start));
        ++calls;
    }
    EXPECT_EQ(status, ERR_COMM) << "the buffers filled after " << calls << " calls";
    EXPECT_LT(longest, kTimeout * 26 / 10);
    EXPECT_EQ(Exchange(link), 0) << "the next call connects again";
    EXPECT_EQ(quelt_close(link), 0);
}

}  // namespace
