// Dump files: every format round-trips every kind of card, and a malformed file is refused with a message that
// names the file and what is wrong with it.
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "dump.h"
#include "session.h"
#include "sim_harness.h"

using namespace quelt::sim;
using namespace quelt::sim::test;

namespace {

CardImage SampleCard(CardKind kind, const Bytes &uid)
{
    CardImage card = MakeBlankCard(kind, uid);
    for (std::size_t block = 1; block < card.blocks.size(); ++block) {
        if (!IsTrailer(block))
            for (std::size_t i = 0; i < kBlockSize; ++i)
                card.blocks[block][i] = static_cast<std::uint8_t>(block * 7 + i);
    }
    return card;
}

std::string Describe(const CardImage &card)
{
    std::string text = "uid " + Hex(card.uid) + " atqa " + SpacedHex(card.atqa) + " sak " +
                       SpacedHex(&card.sak, 1) + " kind " + std::to_string(static_cast<int>(card.kind));
    for (const Block &block : card.blocks)
        text += "\n" + SpacedHex(block);
    return text;
}

// The message of the DumpError that parsing `content` throws, or "" if it loads.
std::string ErrorOf(DumpFormat format, const std::string &content, const Bytes *uid = nullptr)
{
    try {
        ParseDump(format, content, "card.dump", uid);
    } catch (const DumpError &error) {
        return error.what();
    }
    return "";
}

TEST(DumpFormats, EveryFormatRoundTripsEveryKind)
{
    for (DumpFormat format : {DumpFormat::Binary, DumpFormat::Eml, DumpFormat::Json}) {
        for (CardKind kind : {CardKind::Mini, CardKind::Classic1K, CardKind::Classic4K}) {
            for (const Bytes &uid : {kUid4, kUid7}) {
                CardImage card = SampleCard(kind, uid);
                CardImage loaded = ParseDump(format, FormatDump(format, card), "card.dump");
                EXPECT_EQ(Describe(loaded), Describe(card)) << "format " << static_cast<int>(format);
            }
        }
    }
}

TEST(DumpFormats, FormatFollowsTheExtensionInAnyCase)
{
    EXPECT_EQ(DumpFormatOf("a/card.bin"), DumpFormat::Binary);
    EXPECT_EQ(DumpFormatOf("card.MFD"), DumpFormat::Binary);
    EXPECT_EQ(DumpFormatOf("card.eml"), DumpFormat::Eml);
    EXPECT_EQ(DumpFormatOf("card.Json"), DumpFormat::Json);
    EXPECT_THROW(DumpFormatOf("card.txt"), DumpError);
    EXPECT_THROW(DumpFormatOf("dir.bin/card"), DumpError);
}

TEST(DumpFormats, RawDumpIsTheBlocksInOrder)
{
    CardImage card = SampleCard(CardKind::Mini, kUid4);
    std::string raw = FormatDump(DumpFormat::Binary, card);
    ASSERT_EQ(raw.size(), 320u);
    EXPECT_EQ(Hex(Bytes(raw.begin() + 16, raw.begin() + 32)), Hex(BlockBytes(card.blocks[1])));
}

TEST(DumpFormats, EmlIsWrittenInUpperCaseAndReadWithCommentsAndLowerCase)
{
    CardImage card = SampleCard(CardKind::Mini, kUid4);
    std::string eml = FormatDump(DumpFormat::Eml, card);
    EXPECT_EQ(eml.substr(0, 33), "11223344440904005155454C5453494D\n");
    std::string lower = "# a comment\n";
    for (char c : eml)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(Describe(ParseDump(DumpFormat::Eml, lower, "card.eml")), Describe(card));
}

TEST(DumpFormats, JsonCarriesTheCardAndTheSectorKeys)
{
    CardImage card = SampleCard(CardKind::Mini, kUid7);
    std::string json = FormatDump(DumpFormat::Json, card);
    EXPECT_NE(json.find("\"UID\": \"04515253646566\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"ATQA\": \"4400\""), std::string::npos);
    EXPECT_NE(json.find("\"SAK\": \"09\""), std::string::npos);
    EXPECT_NE(json.find("\"AccessConditions\": \"FF078069\""), std::string::npos);
    EXPECT_NE(json.find("\"FileType\": \"mfc v2\""), std::string::npos);
    EXPECT_NE(json.find("\"Created\": \"quelt-sim\""), std::string::npos);
    EXPECT_NE(FormatDump(DumpFormat::Json, card, "quelt").find("\"Created\": \"quelt\","), std::string::npos);
}

TEST(DumpFormats, JsonAtqaAndSakAreTakenFromTheFile)
{
    std::string json = FormatDump(DumpFormat::Json, SampleCard(CardKind::Classic1K, kUid4));
    json.replace(json.find("\"SAK\": \"08\""), 11, "\"SAK\": \"88\"");
    EXPECT_EQ(ParseDump(DumpFormat::Json, json, "card.json").sak, 0x88);
}

TEST(DumpFormats, TheUidGivenDecidesItsLength)
{
    CardImage card = SampleCard(CardKind::Classic1K, kUid7);
    card.blocks[0][4] = card.blocks[0][0] ^ card.blocks[0][1] ^ card.blocks[0][2] ^ card.blocks[0][3];
    std::string raw = FormatDump(DumpFormat::Binary, card);
    EXPECT_EQ(ParseDump(DumpFormat::Binary, raw, "card.bin").uid.size(), 4u) << "block 0 alone looks like 4 bytes";
    Bytes uid(card.blocks[0].begin(), card.blocks[0].begin() + 7);
    EXPECT_EQ(ParseDump(DumpFormat::Binary, raw, "card.bin", &uid).uid.size(), 7u);
}

struct MalformedCase {
    const char *behaviour;
    DumpFormat format;
    std::string content;
    const char *message;
};

TEST(DumpFormats, MalformedFilesAreRefusedWithTheirFaultNamed)
{
    std::string eml = FormatDump(DumpFormat::Eml, SampleCard(CardKind::Mini, kUid4));
    std::string badLine = eml;
    badLine.replace(33 * 6, 32, "0011223344556677889900AABBCCDDXX");
    std::string json = FormatDump(DumpFormat::Json, SampleCard(CardKind::Mini, kUid4));
    std::string badBlock = json;
    badBlock.replace(badBlock.find("\"3\": \"") + 6, 4, "zz00");
    std::string twoK(2048, '\0');

    const MalformedCase cases[] = {
        {"a raw dump of an odd size", DumpFormat::Binary, std::string(1000, '\0'),
         "card.dump: 1000 bytes; a raw dump holds 320, 1024 or 4096"},
        {"a raw dump of a 2K card", DumpFormat::Binary, twoK, "the 2K card is not modelled"},
        {"an empty raw dump", DumpFormat::Binary, "", "card.dump: 0 bytes"},
        {"an eml line that is not hex", DumpFormat::Eml, badLine, "card.dump: line 7: expected 32 hex digits"},
        {"an eml line that is short", DumpFormat::Eml, "0011\n", "card.dump: line 1: expected 32 hex digits"},
        {"an eml file of 19 blocks", DumpFormat::Eml, eml.substr(0, 33 * 19), "card.dump: 19 blocks"},
        {"JSON that is not JSON", DumpFormat::Json, "{\n\"blocks\": {\n\"0\": ,\n}",
         "card.dump: line 3: not JSON"},
        {"JSON without blocks", DumpFormat::Json, "{}", "card.dump: no \"blocks\" object"},
        {"a JSON number too large for a double", DumpFormat::Json, "{\"blocks\": {\"0\": 1e999}}",
         "card.dump: a number out of range"},
        {"a JSON block that is not hex", DumpFormat::Json, badBlock, "card.dump: block 3: expected 32 hex digits"},
        {"a JSON UID of the wrong size", DumpFormat::Json,
         json.replace(json.find("\"11223344\""), 10, "\"112233\""), "Card.UID: expected 8 or 14 hex digits"},
    };
    for (const MalformedCase &c : cases) {
        std::string message = ErrorOf(c.format, c.content);
        EXPECT_NE(message.find(c.message), std::string::npos) << c.behaviour << ": " << message;
    }
}

TEST(DumpFormats, BlockZeroMustBeginWithTheUidGiven)
{
    std::string raw = FormatDump(DumpFormat::Binary, SampleCard(CardKind::Mini, kUid4));
    Bytes other = {0x11, 0x22, 0x33, 0x45};
    EXPECT_EQ(ErrorOf(DumpFormat::Binary, raw, &other), "card.dump: block 0 does not begin with the UID 11223345");
}

class DumpFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/quelt-dump-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
    }
    void TearDown() override { std::system(("rm -rf " + directory).c_str()); }
    std::string directory;
};

TEST_F(DumpFiles, SaveThenLoadGivesTheSameCard)
{
    CardImage card = SampleCard(CardKind::Classic4K, kUid4);
    for (const char *name : {"/card.bin", "/card.mfd", "/card.eml", "/card.json"}) {
        SaveDump(card, directory + name);
        EXPECT_EQ(Describe(LoadDump(directory + name)), Describe(card)) << name;
    }
}

TEST_F(DumpFiles, AFailedSaveLeavesNothingBehind)
{
    EXPECT_THROW(SaveDump(SampleCard(CardKind::Mini, kUid4), directory + "/missing/card.bin"), DumpError);
    EXPECT_THROW(LoadDump(directory + "/none.bin"), DumpError);
}

TEST_F(DumpFiles, ASessionLoadsItsCardOrNone)
{
    std::string path = directory + "/card.eml";
    SaveDump(SampleCard(CardKind::Mini, kUid4), path);
    SimOptions options = ParseSimArgs("--load " + path);
    SimSession session(options);
    EXPECT_EQ(session.emulator().reader().card()->image().kind, CardKind::Mini);

    std::ofstream(path, std::ios::app) << "not a block\n";
    EXPECT_THROW(SimSession{options}, DumpError) << "a malformed dump gives no session, not a half-loaded card";
}

}  // namespace
