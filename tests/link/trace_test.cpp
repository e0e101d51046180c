// The wire trace against a scripted reader: the frames and the status handed to the callback, the lines
// QUELT_TRACE writes, and that no key byte reaches either, whatever path the key takes.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "quelt.h"
#include "tests/support/pty_peer.h"
#include "tests/support/temp_dir.h"

using namespace quelt::test;

namespace {

struct Event {
    unsigned direction;
    Bytes frame;
    // Index of the first byte withheld: from here to the end the copy holds zeros. A value equal
    // to the frame's size means that all of it is shown.
    unsigned hidden;
    int status;
};

// The context is the test's event list. The bytes are copied into the event, so it does not depend
// on the frame pointer once the callback has returned.
void QUELT_CALL Collect(void *context, unsigned, unsigned direction, const unsigned char *frame, unsigned length,
                        unsigned hidden, int status)
{
    static_cast<std::vector<Event> *>(context)->push_back(
        {direction, Bytes(frame, frame + length), hidden, status});
}

const unsigned char kKey[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};

// A file that cannot be opened reads as an empty string, so callers see a missing file as one
// without text.
std::string ReadAll(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

class Trace : public TempDirTest {
protected:
    // Links are closed before the base class tears down the directory a trace file may be in. The
    // variable is cleared so that links opened by later tests in this process are not traced; the
    // null check is for tests that use only the MF_ link.
    void TearDown() override
    {
        if (link != nullptr)
            quelt_close(link);
        MF_ExitComm();
        unsetenv("QUELT_TRACE");
        TempDirTest::TearDown();
    }
    void Open()
    {
        ASSERT_EQ(quelt_open(peer.path().c_str(), 115200, &link), STATUS_OK);
        ASSERT_EQ(quelt_set_recv_timeout(link, 200), STATUS_OK);
    }
    // Runs `call` against one scripted reply (none if empty); returns the call's status.
    template <typename Call> int Exchange(const Bytes &reply, Call call)
    {
        // No reply must mean no bytes at all: framing an empty payload would put 02 00 00 00 on
        // the line instead of silence.
        auto script = peer.answer(reply.empty() ? Bytes{} : Frame(0, reply));
        const int status = call();
        // Waiting for the script here keeps two scripts from working on the same line when a test
        // makes several exchanges.
        script.get();
        return status;
    }

    PtyPeer peer;
    quelt_link *link = nullptr;
    // The link holds a pointer to this list while tracing is on; TearDown closes the link before
    // the list is destroyed.
    std::vector<Event> events;
};

TEST_F(Trace, TheCallbackGetsEachFrameAndTheExchangesStatus)
{
    Open();
    ASSERT_EQ(quelt_set_trace(link, Collect, &events), STATUS_OK);
    unsigned char atqa[2];
    ASSERT_EQ(Exchange({0x00, 0x04, 0x00}, [&] { return quelt_request(link, 0, 0, atqa); }), STATUS_OK);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].direction, unsigned('>'));
    EXPECT_EQ(Hex(events[0].frame), Hex(Frame(0, {0x31, 0x52})));
    // Nothing is secret in this request, so the index lies just past its sixth and last byte.
    EXPECT_EQ(events[0].hidden, events[0].frame.size());
    EXPECT_EQ(events[1].direction, unsigned('<'));
    EXPECT_EQ(Hex(events[1].frame), Hex(Frame(0, {0x00, 0x04, 0x00})));
    EXPECT_EQ(events[1].status, STATUS_OK);

    // No reply: the exchange still ends with a '<', empty, and its status.
    events.clear();
    EXPECT_EQ(Exchange({}, [&] { return quelt_request(link, 0, 0, atqa); }), ERR_COMM);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[1].frame.empty());
    EXPECT_EQ(events[1].status, ERR_COMM);

    // The call after it first brings the line back in step: that request and the reader's answer are traced as
    // an exchange of their own, ahead of the call's.
    events.clear();
    ASSERT_EQ(Exchange({0x00, 0x04, 0x00}, [&] { return quelt_request(link, 0, 0, atqa); }), STATUS_OK);
    // Only the second reply is scripted by this test; the 07 comes from the peer in answer to the
    // 7E request. It is traced with STATUS_OK although its payload is not zero, because the status
    // tells how the exchange went, not what the reader said.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(Hex(events[0].frame), Hex(Frame(0, {0x7E})));
    EXPECT_EQ(events[1].direction, unsigned('<'));
    EXPECT_EQ(Hex(events[1].frame), Hex(Frame(0, {0x07})));
    EXPECT_EQ(events[1].status, STATUS_OK);
    EXPECT_EQ(Hex(events[2].frame), Hex(Frame(0, {0x31, 0x52})));
    EXPECT_EQ(Hex(events[3].frame), Hex(Frame(0, {0x00, 0x04, 0x00})));
    EXPECT_EQ(events[3].status, STATUS_OK);

    // A null callback stops the trace; a null link is refused.
    events.clear();
    ASSERT_EQ(quelt_set_trace(link, nullptr, nullptr), STATUS_OK);
    EXPECT_EQ(Exchange({0x00, 0x04, 0x00}, [&] { return quelt_request(link, 0, 0, atqa); }), STATUS_OK);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(quelt_set_trace(nullptr, Collect, &events), ERR_PARAM);
}

TEST_F(Trace, NoKeyByteReachesTheCallbackOnAnyPath)
{
    Open();
    ASSERT_EQ(quelt_set_trace(link, Collect, &events), STATUS_OK);
    const unsigned char rawLoad[] = {0x35, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    unsigned char reply[255], replyLength = 0;
    // The values rise from 0 to 47, so the trailer's part, 32 to 47, has no zero byte: a trailer
    // left in the trace cannot pass for a hidden one.
    unsigned char blocks[48];
    for (unsigned i = 0; i < sizeof blocks; ++i)
        blocks[i] = static_cast<unsigned char>(i);
    struct KeyCase {
        const char *behaviour;
        std::function<int()> call;
        std::size_t keyAt;  // where the key starts in the frame
    };
    // Start, address, length and command take 4 bytes, so a loaded key begins at index 4; storing
    // a key puts two more bytes before it. A write has command, block and count, so its data
    // begins at 6 and the trailer of blocks 5 to 7 at 6 + 32 = 38. For block 4 alone, 6 + 16 + 1 =
    // 23 is the whole frame.
    const KeyCase cases[] = {
        {"load key", [&] { return quelt_load_key(link, 0, kKey); }, 4},
        {"store key", [&] { return quelt_store_key_to_ee(link, 0, 0, 5, kKey); }, 6},
        {"load key through the raw command",
         [&] { return quelt_general_cmd(link, 0, rawLoad, sizeof rawLoad, reply, &replyLength); }, 4},
        {"a write of blocks 5 to 7 shows blocks 5 and 6, not the trailer 7 with its keys",
         [&] { return quelt_write(link, 0, 5, 3, blocks); }, 6 + 2 * 16},
        {"a write of block 4 alone holds no key", [&] { return quelt_write(link, 0, 4, 1, blocks); }, 6 + 16 + 1},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.behaviour);
        events.clear();
        ASSERT_EQ(Exchange({0x00}, c.call), STATUS_OK);
        ASSERT_EQ(events.size(), 2u);
        const Event &sent = events[0];
        EXPECT_EQ(sent.hidden, c.keyAt);
        // The key and the check byte, which is their XOR with the rest, are zeros in the copy.
        Bytes expected(sent.frame.begin(), sent.frame.begin() + c.keyAt);
        // For a loaded key this keeps 4 bytes and adds 7 zeros, six for the key and one for the
        // check byte. Shown beside the other bytes, the check byte would give away the XOR of the
        // key bytes.
        expected.resize(sent.frame.size(), 0x00);
        EXPECT_EQ(Hex(sent.frame), Hex(expected));
    }
}

TEST_F(Trace, AReadReplyShowsNoTrailerTheCardGaveOut)
{
    Open();
    ASSERT_EQ(quelt_set_trace(link, Collect, &events), STATUS_OK);
    // Blocks 5 to 7: two data blocks, then the trailer with key B readable (transport access bits).
    Bytes reply = {0x00};
    // The status byte stays 00 and the 32 data bytes become 11; with the 16 trailer bytes added
    // below, the reply is 49 bytes long.
    reply.resize(1 + 32, 0x11);
    for (unsigned char byte : {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x07, 0x80, 0x69})
        reply.push_back(byte);
    reply.insert(reply.end(), kKey, kKey + 6);
    struct ReadCase {
        const char *behaviour;
        unsigned block, count;
        std::size_t shown;  // bytes of the reply frame shown
    };
    // Both rows get the same reply, so the difference comes from the blocks asked for and not from
    // the bytes. Blocks 5 to 7 include the trailer, and 36 of the 53 bytes are shown; blocks 4 to
    // 6 do not, and the same key bytes count as plain data.
    const ReadCase cases[] = {
        {"blocks 5 and 6 are shown, the trailer 7 and the check byte are not", 5, 3, 3 + 1 + 2 * 16},
        {"a read of data blocks alone is shown whole", 4, 3, 3 + 1 + 48 + 1},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.behaviour);
        events.clear();
        unsigned char data[48];
        ASSERT_EQ(Exchange(reply, [&] { return quelt_read(link, 0, c.block, c.count, data); }), STATUS_OK);
        ASSERT_EQ(events.size(), 2u);
        const Event &received = events[1];
        EXPECT_EQ(received.hidden, c.shown);
        Bytes expected = Frame(0, reply);
        // Cutting and then growing the frame again turns the tail into zeros: in the first row 36
        // bytes remain and 17 zeros follow, for the trailer and the check byte.
        expected.resize(c.shown);
        expected.resize(received.frame.size(), 0x00);
        EXPECT_EQ(Hex(received.frame), Hex(expected));
    }
}

TEST_F(Trace, QueltTraceWritesALinePerFrameAndNeverAKey)
{
    const std::string file = Path("wire.log");
    // The variable must be set before the link is opened, as the open is what looks at it.
    setenv("QUELT_TRACE", file.c_str(), 1);
    ASSERT_EQ(MF_InitComm(peer.path().c_str(), 115200), STATUS_OK);  // the MF_ link, as any program has it
    ASSERT_EQ(MF_SetRecvTimeout(200), STATUS_OK);
    unsigned char atqa[2];
    ASSERT_EQ(Exchange({0x00, 0x04, 0x00}, [&] { return MF_Request(0, 0, atqa); }), STATUS_OK);
    ASSERT_EQ(Exchange({0x00}, [&] { return MF_LoadKey(0, kKey); }), STATUS_OK);
    // The failing call comes last because a call after it would first bring the line back in step
    // and add two more lines to the file.
    EXPECT_EQ(Exchange({}, [&] { return MF_Halt(0); }), ERR_COMM);
    MF_ExitComm();

    std::vector<std::string> lines;
    std::istringstream text(ReadAll(file));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    // The loop below indexes the expected lines by the number found, so a different count has to
    // end the test here.
    ASSERT_EQ(lines.size(), 6u) << ReadAll(file);
    const std::string port = peer.path();
    // Only received lines carry a status. The key line hides seven bytes, the six of the key and
    // the check byte; an exchange without a reply leaves the status alone after the sign.
    const std::string expected[] = {
        port + " > 02 00 02 31 52 61",
        port + " < 02 00 03 00 04 00 07 STATUS_OK",
        port + " > 02 00 07 35 ** ** ** ** ** ** **",
        port + " < 02 00 01 00 01 STATUS_OK",
        port + " > 02 00 01 34 35",
        port + " < ERR_COMM",
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        // The number at the start of a line changes from run to run, so only its form is checked
        // and the rest is compared exactly.
        ASSERT_TRUE(std::regex_match(lines[i], match, std::regex(R"((\d+) (.*))"))) << lines[i];
        EXPECT_EQ(match[2].str(), expected[i]);
    }
    EXPECT_EQ(ReadAll(file).find("A0 A1"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "a trace file is the user's alone";
}

TEST_F(Trace, AnUnwritableTraceFileIsOneLineOnStderrAndTheLinkWorksOn)
{
    // The directories do not exist, so creating the file fails even for a user whom file
    // permissions would not stop.
    setenv("QUELT_TRACE", Path("no/such/dir/wire.log").c_str(), 1);
    const std::string errors = Path("stderr");
    const int saved = dup(STDERR_FILENO);
    const int capture = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(capture, 0);
    dup2(capture, STDERR_FILENO);
    // Only the open runs while stderr goes to the file. Its result is checked after stderr is
    // restored, so a failed assertion cannot leave the test with stderr still redirected.
    const int opened = MF_InitComm(peer.path().c_str(), 115200);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(capture);
    ASSERT_EQ(opened, STATUS_OK);
    unsigned char atqa[2];
    EXPECT_EQ(Exchange({0x00, 0x04, 0x00}, [&] { return MF_Request(0, 0, atqa); }), STATUS_OK);
    // Comparing the whole text also proves that the open wrote this one line and nothing else.
    EXPECT_EQ(ReadAll(errors),
              "quelt: QUELT_TRACE: cannot write to " + Path("no/such/dir/wire.log") + "; no trace\n");
}

}  // namespace
