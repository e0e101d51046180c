// One running emulator as its options describe it: the card it loads, and a save it checks before it serves.
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mifare/dump.h"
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

}  // namespace
