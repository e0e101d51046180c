// One running emulator as its options describe it: the card it loads, and a save it checks before it serves.
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mifare/dump.h"
#include "protocol/frame.h"
#include "sim/session.h"
#include "tests/sim/sim_harness.h"
#include "tests/support/temp_dir.h"

using namespace quelt::sim;
using namespace quelt::sim::test;

namespace {

using SessionFiles = quelt::test::TempDirTest;

TEST_F(SessionFiles, ASessionLoadsItsCardOrNone)
{
    std::string path = directory + "/card.eml";
    SaveDump(MakeBlankCard(CardKind::Mini, kUid4), path, "test");
    SimOptions options = ParseSimArgs("--load " + path);
    SimSession session(options);
    EXPECT_EQ(session.emulator().reader().card()->image().kind, CardKind::Mini);

    std::ofstream(path, std::ios::app) << "not a block\n";
    EXPECT_THROW(SimSession{options}, FileError) << "a malformed dump gives no session, not a half-loaded card";
}

TEST_F(SessionFiles, ASaveThatCannotBeWrittenIsRefusedBeforeTheSessionStarts)
{
    for (const std::string &path : {directory + "/missing/card.bin", directory + "/card.txt", directory}) {
        EXPECT_THROW(SimSession{ParseSimArgs("--save " + path)}, FileError) << path;
    }
    EXPECT_NO_THROW(SimSession{ParseSimArgs("--save " + directory + "/card.bin")});
    EXPECT_NE(access((directory + "/card.bin").c_str(), F_OK), 0) << "the check leaves nothing behind";
}

// A failed authentication is answered late with --auth-fail-delay, and every attempt is counted: the cost of
// a key search, as a test or a benchmark sees it.
TEST(SessionCounts, FailedAuthenticationsAreCountedAndAnsweredLate)
{
    SimSession session(ParseSimArgs("--uid 11223344 --auth-fail-delay 25"));
    auto serve = [&](const Bytes &payload) {
        Bytes request(payload.size() + quelt::kFrameOverhead);
        quelt::BuildFrame(quelt::FRAME_STX, 0, payload.data(), static_cast<std::uint8_t>(payload.size()),
                          request.data());
        WireReply reply;
        EXPECT_TRUE(session.Serve(request, reply));
        return reply;
    };
    const Bytes select = Join({{0x33, 0x93}, kUid4});
    const Bytes authenticate = Join({{0x37, 0x60, 0x04}, kUid4});
    serve({0x31, 0x52});
    serve(select);
    serve(Join({{0x35}, Bytes(6, 0x00)}));
    WireReply failed = serve(authenticate);
    EXPECT_EQ(failed.delayMs, 25u) << "the wrong key";
    EXPECT_EQ(serve({0x31, 0x52}).delayMs, 0u);
    serve(select);  // by its UID, with no anticollision
    serve(Join({{0x35}, kTransportKey}));
    WireReply passed = serve(authenticate);
    EXPECT_EQ(passed.delayMs, 0u) << "the transport key";
    Bytes passedFrame = SerialBytes(passed);
    EXPECT_EQ(Hex(Bytes(passedFrame.begin() + 3, passedFrame.end() - 1)), "00");
    // Frames of 4 + payload bytes each way: 2, 6, 7, 7, 2, 6, 7, 7 out; 3, 2, 1, 1, 3, 2, 1, 1 back.
    EXPECT_EQ(session.CountsReport(), "requests 8 (76 bytes), replies 8 (46 bytes), authentications 2 (1 failed)");
}

}  // namespace
