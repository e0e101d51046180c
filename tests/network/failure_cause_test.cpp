// What quelt_last_error says for each way a link fails: the operating system's words (refused, not found, timed
// out, no such device), the server's (closed at once with a line of text), what did not come (the RFC 2217
// negotiation, the reply), made printable and bounded, per link and, for a failed open, per thread.
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "quelt.h"
#include "tests/network/scripted_server.h"
#include "tests/support/pty_peer.h"

using namespace quelt::test;

namespace {

constexpr std::uint8_t IAC = 255, WILL = 251, DO = 253;

std::string LastError(quelt_link *link)
{
    char text[512];
    std::fill(std::begin(text), std::end(text), '#');
    EXPECT_EQ(quelt_last_error(link, text, sizeof text), 0);
    return text;
}

// The text of this thread's failed open of `name`; "" when it opened (and then it is closed again).
std::string OpenFailure(const std::string &name)
{
    quelt_link *link = nullptr;
    const int status = quelt_open(name.c_str(), 9600, &link);
    if (status == 0) {
        quelt_close(link);
        return "";
    }
    EXPECT_EQ(status, ERR_PORT) << name;
    EXPECT_EQ(link, nullptr);
    return LastError(nullptr);
}

unsigned PortNobodyListensOn()
{
    ScriptedServer gone([](int) {});
    return gone.port();
}

// A listener whose queue of connections not yet accepted is full: the system drops further connection requests,
// and a client's connect gets no answer at all.
class FullListener {
public:
    FullListener()
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener_, 0);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        for (int i = 0; i < 3; ++i) {
            const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address);
            clients_.push_back(client);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~FullListener()
    {
        for (int client : clients_)
            close(client);
        close(listener_);
    }
    unsigned port() const { return port_; }

private:
    int listener_ = -1;
    unsigned port_ = 0;
    std::vector<int> clients_;
};

const Bytes kInUse = {'P', 'o', 'r', 't', '\'', 's', ' ', 'd', 'e', 'v', 'i', 'c', 'e', ' ',  'a',
                      'l', 'r', 'e', 'a', 'd',  'y', ' ', 'i', 'n', ' ', 'u', 's', 'e', '\r', '\n'};

// Whether `text` is "closed by the server" quoting ser2net's refusal, after an orderly close or a reset (a server
// that closes with our bytes unread resets the connection).
bool ClosedSaying(const std::string &text, const std::string &words)
{
    const std::string said = "which said \"" + words + "\"";
    return text.rfind("closed by the server", 0) == 0 && text.size() > said.size() &&
           text.compare(text.size() - said.size(), said.size(), said) == 0;
}

TEST(FailureCause, EachFailedOpenSaysWhatHappened)
{
    const std::string refused = std::to_string(PortNobodyListensOn());
    ScriptedServer inUse([](int c) { Send(c, kInUse); });
    ScriptedServer silent([](int c) { ReceiveFor(c, 4000); });
    // As ser2net refuses a client while its device is taken: its own option requests and the line in one go,
    // then a close with the client's requests unread, which resets the connection.
    ScriptedServer ser2netInUse([](int c) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the client's requests are in
        const std::string refusal =
            std::string{char(IAC), char(WILL), 3, char(IAC), char(DO), 3, char(IAC), char(WILL), 1} +
            std::string(kInUse.begin(), kInUse.end());
        Send(c, Bytes(refusal.begin(), refusal.end()));
        Reset(c);
    });
    FullListener full;
    const std::string notFound = gai_strerror(EAI_NONAME);
    const std::string resolverAway = gai_strerror(EAI_AGAIN);  // a host with no resolver to ask

    struct Case {
        std::string name;
        std::function<bool(const std::string &)> says;
        std::string wanted;
    };
    auto is = [](std::string wanted) { return [wanted](const std::string &text) { return text == wanted; }; };
    const Case cases[] = {
        {"tcp://127.0.0.1:" + refused, is("connect to 127.0.0.1 port " + refused + ": Connection refused"),
         "refused"},
        {"rfc2217://127.0.0.1:" + refused, is("connect to 127.0.0.1 port " + refused + ": Connection refused"),
         "refused"},
        {"rfc2217://reader.invalid:4001",
         [&](const std::string &text) {
             return text == "cannot resolve reader.invalid: " + notFound ||
                    text == "cannot resolve reader.invalid: " + resolverAway;
         },
         "cannot resolve reader.invalid: " + notFound},
        {"tcp://127.0.0.1:" + std::to_string(full.port()),
         is("connect to 127.0.0.1 port " + std::to_string(full.port()) +
            ": Connection timed out (no answer within 3000 ms)"),
         "timed out"},
        {inUse.Name("rfc2217"),
         [](const std::string &text) { return ClosedSaying(text, "Port's device already in use"); },
         "closed by the server, which said \"Port's device already in use\""},
        {ser2netInUse.Name("rfc2217"),
         [](const std::string &text) { return ClosedSaying(text, "Port's device already in use"); },
         "closed by the server (Connection reset by peer), which said \"Port's device already in use\""},
        {silent.Name("rfc2217"), is("the server did not answer the RFC 2217 negotiation within 3000 ms"),
         "no negotiation"},
        {"tcp://127.0.0.1:0",
         is("a malformed network port name: the port must be a number from 1 to 65535, with nothing after it"),
         "malformed"},
        {"/nonexistent/ttyQ0", is("open /nonexistent/ttyQ0: No such file or directory"), "no such device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = OpenFailure(c.name);
        EXPECT_TRUE(c.says(text)) << "said: " << text << "\nwanted: " << c.wanted;
    }
}

// After a failed exchange the next one connects again and first resynchronises the line: a server that answers
// neither the call nor the resynchronising request gets each said for what it is.
TEST(FailureCause, AnUnansweredResynchronisationIsSaidSo)
{
    ScriptedServer server([](int c) { ReceiveFor(c, 2000); });
    quelt_link *link = nullptr;
    ASSERT_EQ(quelt_open_with_timeout(server.Name("tcp").c_str(), 9600, 300, &link), 0);
    unsigned char atqa[2];
    EXPECT_EQ(quelt_request(link, 0, 0x52, atqa), ERR_COMM);
    EXPECT_EQ(LastError(link), "no reply within 300 ms");
    EXPECT_EQ(quelt_request(link, 0, 0x52, atqa), ERR_COMM);
    EXPECT_EQ(LastError(link), "no answer to the resynchronising request within 300 ms");
    EXPECT_EQ(quelt_close(link), 0);
}

TEST(FailureCause, ASerialPortInUseIsBusyAndOneThatHangsUpSaysSo)
{
    PtyPeer pty;
    ASSERT_FALSE(pty.path().empty());
    quelt_link *holder = nullptr;
    ASSERT_EQ(quelt_open(pty.path().c_str(), 9600, &holder), 0);
    EXPECT_EQ(OpenFailure(pty.path()), "open " + pty.path() + ": Device or resource busy");
    ASSERT_EQ(quelt_set_recv_timeout(holder, 300), 0);
    pty.hangUp();
    unsigned char atqa[2];
    EXPECT_EQ(quelt_request(holder, 0, 0, atqa), ERR_COMM);
    const std::string text = LastError(holder);
    EXPECT_TRUE(text == "the port failed while the reply was awaited: the device hung up or went away" ||
                text == "the request could not be written to the port")
        << text;
    EXPECT_EQ(quelt_close(holder), 0);
}

TEST(FailureCause, EachFailedExchangeSaysWhatHappened)
{
    const Bytes noise = {'D', 'e', 'v', 'i', 'c', 'e', ' ', 'o', 'p',  'e', 'n',
                         ' ', 'f', 'a', 'i', 'l', 'u', 'r', 'e', '\r', '\n'};
    struct Case {
        const char *behaviour;
        ScriptedServer::Script script;
        std::string said;
        bool everyConnection = false;  // as ser2net refuses every client while its device is taken
    };
    const Case cases[] = {
        {"silent", [](int c) { ReceiveFor(c, 2000); }, "no reply within 300 ms"},
        {"closes at once with a line", [&](int c) { Send(c, kInUse); },
         "closed by the server, which said \"Port's device already in use\"", true},
        {"closes after the request", [](int c) { ReceiveFor(c, 100); }, "closed by the server"},
        {"resets after the request",
         [](int c) {
             ReceiveFor(c, 100);
             Reset(c);
         },
         "the connection failed: Connection reset by peer"},
        {"text instead of a reply",
         [&](int c) {
             ReceiveFor(c, 100);
             Send(c, noise);
             ReceiveFor(c, 2000);
         },
         "no reply frame within 300 ms, only other bytes: \"Device open failure\""},
        {"a reply cut short",
         [](int c) {
             ReceiveFor(c, 100);
             Send(c, {0x02, 0x00, 0x03, 0x00});
             ReceiveFor(c, 2000);
         },
         "the reply stopped short"},
        {"a bad check byte",
         [](int c) {
             ReceiveFor(c, 100);
             Send(c, {0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00});
             ReceiveFor(c, 2000);
         },
         "a malformed reply: its check byte does not match"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.behaviour);
        std::atomic<int> connection{0};
        // Only the first connection plays the case, unless it is every one: the reconnect after a break finds
        // nobody at home.
        ScriptedServer server([&](int fd) {
            if (connection++ == 0 || c.everyConnection)
                c.script(fd);
        });
        quelt_link *link = nullptr;
        ASSERT_EQ(quelt_open(server.Name("tcp").c_str(), 9600, &link), 0);
        ASSERT_EQ(quelt_set_recv_timeout(link, 300), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the open's settling
        const Bytes request = {0x31, 0x52};
        unsigned char reply[255], length = 0;
        const int status = quelt_general_cmd(link, 0, request.data(), 2, reply, &length);
        EXPECT_TRUE(status == ERR_COMM || status == ERR_FRAME) << status;
        const std::string text = LastError(link);
        if (c.everyConnection)
            EXPECT_TRUE(ClosedSaying(text, "Port's device already in use")) << text;
        else
            EXPECT_EQ(text, c.said);
        EXPECT_EQ(quelt_close(link), 0);
    }
}

TEST(FailureCause, AServersWordsArePrintableAndBounded)
{
    Bytes hostile = {'B', 'u', 's', 'y', '\x1b', '[', '2', 'J', '\t', '\t', 0xC3, 0xA9, '\0', '!'};
    hostile.insert(hostile.end(), 300, 'x');
    hostile.insert(hostile.end(), {'\r', '\n'});
    ScriptedServer server([&](int c) { Send(c, hostile); });
    const std::string text = OpenFailure(server.Name("rfc2217"));
    SCOPED_TRACE(text);
    for (char ch : text)
        EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << static_cast<int>(static_cast<unsigned char>(ch));
    // Control bytes and a NUL are no text: nothing is quoted.
    EXPECT_TRUE(text == "closed by the server" || text == "the connection failed: Connection reset by peer");

    Bytes longLine = {'B', 'u', 's', 'y', ':', '\t', 0xC3, 0xA9, ' '};
    longLine.insert(longLine.end(), 300, 'x');
    longLine.insert(longLine.end(), {'\r', '\n'});
    ScriptedServer talker([&](int c) { Send(c, longLine); });
    const std::string quoted = OpenFailure(talker.Name("rfc2217"));
    EXPECT_TRUE(ClosedSaying(quoted, "Busy: ?? " + std::string(71, 'x') + "...")) << quoted;
}

TEST(FailureCause, TheQueryCutsItsTextAndRefusesWhatItCannotFill)
{
    const std::string refused = std::to_string(PortNobodyListensOn());
    ASSERT_NE(OpenFailure("tcp://127.0.0.1:" + refused), "");
    char text[8] = "#######";
    EXPECT_EQ(quelt_last_error(nullptr, text, 8), 0);
    EXPECT_STREQ(text, "connect");
    EXPECT_EQ(quelt_last_error(nullptr, text, 1), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(quelt_last_error(nullptr, nullptr, 8), ERR_PARAM);
    text[0] = '#';
    EXPECT_EQ(quelt_last_error(nullptr, text, 0), ERR_PARAM);
    EXPECT_EQ(text[0], '#');

    PtyPeer pty;
    ASSERT_FALSE(pty.path().empty());
    quelt_link *link = nullptr;
    ASSERT_EQ(quelt_open(pty.path().c_str(), 9600, &link), 0);
    EXPECT_EQ(LastError(nullptr), "") << "an open that succeeds leaves nothing to say";
    EXPECT_EQ(LastError(link), "");
    ASSERT_EQ(quelt_close(link), 0);
    EXPECT_EQ(quelt_last_error(link, text, sizeof text), ERR_PARAM) << "a closed link";
}

TEST(FailureCause, AFailedOpenIsToldToItsOwnThreadOnly)
{
    const std::string refused = std::to_string(PortNobodyListensOn());
    ASSERT_NE(OpenFailure("tcp://127.0.0.1:" + refused), "");
    std::string other = "unset";
    std::thread([&] { other = LastError(nullptr); }).join();
    EXPECT_EQ(other, "");
    EXPECT_EQ(LastError(nullptr), "connect to 127.0.0.1 port " + refused + ": Connection refused");
}

// As many threads as the table keeps, failing at once: each is told its own open, none another's.
TEST(FailureCause, ManyThreadsFailingAtOnceAreEachToldTheirOwnOpen)
{
    constexpr int kThreads = 64;
    std::atomic<int> failed{0};
    std::vector<std::string> told(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            std::string port = "/dev/quelt-missing-" + std::to_string(i);
            quelt_link *link = nullptr;
            if (quelt_open(port.c_str(), 9600, &link) == ERR_PORT)
                failed.fetch_add(1);
            while (failed.load() < kThreads)
                std::this_thread::yield();
            told[i] = LastError(nullptr);
        });
    for (std::thread &thread : threads)
        thread.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(told[i].rfind("open /dev/quelt-missing-" + std::to_string(i) + ": ", 0), 0u) << told[i];
}

}  // namespace
