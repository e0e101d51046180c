// Dump files: every format round-trips every kind of card, every pair of formats converts what both can hold,
// bytes that are not known stay so where a format can say it, and a malformed file is refused with a message that
// names the file and what is wrong with it.
#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

#include "mifare/access_conditions.h"
#include "mifare/dump.h"
#include "mifare/hex.h"
#include "tests/sim/sim_harness.h"

using namespace quelt::mifare;
using quelt::sim::test::BlockBytes;
using quelt::sim::test::Bytes;
using quelt::sim::test::kUid4;
using quelt::sim::test::kUid7;

namespace {

const DumpFormat kFormats[] = {DumpFormat::Binary, DumpFormat::Eml, DumpFormat::Json, DumpFormat::Mct};

const char *NameOf(DumpFormat format)
{
    static const char *const names[] = {"bin", "eml", "json", "mct"};
    return names[static_cast<int>(format)];
}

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
    for (std::size_t block = 0; block < card.blocks.size(); ++block) {
        text += "\n";
        for (std::size_t byte = 0; byte < kBlockSize; ++byte)
            text += card.Known(block, byte) ? Hex(&card.blocks[block][byte], 1) : std::string("--");
    }
    return text;
}

// The message of the FileError that parsing `content` throws, or "" if it loads.
std::string ErrorOf(DumpFormat format, const std::string &content, const Bytes *uid = nullptr)
{
    try {
        ParseDump(format, content, "card.dump", uid);
    } catch (const FileError &error) {
        return error.what();
    }
    return "";
}

TEST(DumpFormats, EveryFormatRoundTripsEveryKind)
{
    for (DumpFormat format : kFormats) {
        for (CardKind kind : {CardKind::Mini, CardKind::Classic1K, CardKind::Classic4K}) {
            for (const Bytes &uid : {kUid4, kUid7}) {
                CardImage card = SampleCard(kind, uid);
                CardImage loaded = ParseDump(format, FormatDump(format, card, "quelt"), "card.dump");
                EXPECT_EQ(Describe(loaded), Describe(card)) << NameOf(format);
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
    EXPECT_EQ(DumpFormatOf("card.mct"), DumpFormat::Mct);
    EXPECT_THROW(DumpFormatOf("card.txt"), FileError);
    EXPECT_THROW(DumpFormatOf("dir.bin/card"), FileError);
}

TEST(DumpFormats, RawDumpIsTheBlocksInOrder)
{
    CardImage card = SampleCard(CardKind::Mini, kUid4);
    std::string raw = FormatDump(DumpFormat::Binary, card, "quelt");
    ASSERT_EQ(raw.size(), 320u);
    EXPECT_EQ(Hex(Bytes(raw.begin() + 16, raw.begin() + 32)), Hex(card.blocks[1]));
}

TEST(DumpFormats, EmlIsWrittenInUpperCaseAndReadWithCommentsAndLowerCase)
{
    CardImage card = SampleCard(CardKind::Mini, kUid4);
    std::string eml = FormatDump(DumpFormat::Eml, card, "quelt");
    EXPECT_EQ(eml.substr(0, 33), "11223344440904005155454C5453494D\n");
    std::string lower = "# a comment\n";
    for (char c : eml)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(Describe(ParseDump(DumpFormat::Eml, lower, "card.eml")), Describe(card));
}

TEST(DumpFormats, JsonCarriesTheCardAndTheSectorKeys)
{
    CardImage card = SampleCard(CardKind::Mini, kUid7);
    std::string json = FormatDump(DumpFormat::Json, card, "quelt-sim");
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
    std::string json = FormatDump(DumpFormat::Json, SampleCard(CardKind::Classic1K, kUid4), "quelt");
    json.replace(json.find("\"SAK\": \"08\""), 11, "\"SAK\": \"88\"");
    EXPECT_EQ(ParseDump(DumpFormat::Json, json, "card.json").sak, 0x88);
}

TEST(DumpFormats, TheUidGivenDecidesItsLength)
{
    CardImage card = SampleCard(CardKind::Classic1K, kUid7);
    card.blocks[0][4] = card.blocks[0][0] ^ card.blocks[0][1] ^ card.blocks[0][2] ^ card.blocks[0][3];
    std::string raw = FormatDump(DumpFormat::Binary, card, "quelt");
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
    std::string eml = FormatDump(DumpFormat::Eml, SampleCard(CardKind::Mini, kUid4), "quelt");
    std::string badLine = eml;
    badLine.replace(33 * 6, 32, "0011223344556677889900AABBCCDDXX");
    std::string json = FormatDump(DumpFormat::Json, SampleCard(CardKind::Mini, kUid4), "quelt");
    std::string badBlock = json;
    badBlock.replace(badBlock.find("\"3\": \"") + 6, 4, "zz00");
    std::string twoK(2048, '\0');
    std::string badKey = json;
    badKey.replace(badKey.find("\"KeyB\": \"FFFFFFFFFFFF\""), 22, "\"KeyB\": 12");
    std::string mct = FormatDump(DumpFormat::Mct, SampleCard(CardKind::Mini, kUid4), "quelt");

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
        {"a JSON key that is neither hex nor null", DumpFormat::Json, badKey,
         "SectorKeys.0.KeyB: expected 12 hex digits"},
        {"an mct file without sectors", DumpFormat::Mct, "", "card.dump: no '+Sector: N' line"},
        {"an mct block before its sector", DumpFormat::Mct, mct.substr(mct.find('\n') + 1),
         "card.dump: line 1: a block before the first '+Sector: N' line"},
        {"an mct sector header out of range", DumpFormat::Mct, "+Sector: 40\n", "line 1: expected '+Sector: N'"},
        {"an mct sector twice", DumpFormat::Mct, mct + mct.substr(0, mct.find("+Sector: 1")),
         "sector 0 appears twice"},
        {"an mct sector short of a block", DumpFormat::Mct, mct.substr(0, mct.find("+Sector: 1") - 33),
         "card.dump: line 1: sector 0 has 3 blocks, not 4"},
        {"an mct byte half known", DumpFormat::Mct, std::string(mct).replace(mct.find('\n') + 1, 2, "-F"),
         "card.dump: line 2: expected 32 hex digits or '--'"},
        {"an mct dump whose UID is not known", DumpFormat::Mct,
         std::string(mct).replace(mct.find('\n') + 1, 2, "--"),
         "card.dump: the UID bytes of block 0 are not known"},
    };
    for (const MalformedCase &c : cases) {
        std::string message = ErrorOf(c.format, c.content);
        EXPECT_NE(message.find(c.message), std::string::npos) << c.behaviour << ": " << message;
    }
}

TEST(DumpFormats, BlockZeroMustBeginWithTheUidGiven)
{
    std::string raw = FormatDump(DumpFormat::Binary, SampleCard(CardKind::Mini, kUid4), "quelt");
    Bytes other = {0x11, 0x22, 0x33, 0x45};
    EXPECT_EQ(ErrorOf(DumpFormat::Binary, raw, &other), "card.dump: block 0 does not begin with the UID 11223345");
}

// A card as a reader sees it: key A of sector 1 unknown (opened with key B), key B of sector 2 hidden by its
// access bits and not found. Every format can say so: a key of zeros where a card hides it reads back unknown.
CardImage CardWithHiddenKeys(const Bytes &uid)
{
    CardImage card = SampleCard(CardKind::Classic1K, uid);
    card.MarkUnknown(7, kTrailerKeyA, kKeySize);
    std::array<std::uint8_t, 3> hidesKeyB = EncodeAccessBits({0, 0, 0, 3});
    std::copy(hidesKeyB.begin(), hidesKeyB.end(), card.blocks[11].begin() + kTrailerAccess);
    card.MarkUnknown(11, kTrailerKeyB, kKeySize);
    return card;
}

TEST(DumpFormats, EveryPairOfFormatsConvertsTheCardAndTheKeysItDoesNotKnow)
{
    for (const Bytes &uid : {kUid4, kUid7}) {
        CardImage card = CardWithHiddenKeys(uid);
        for (DumpFormat from : kFormats) {
            for (DumpFormat to : kFormats) {
                CardImage first = ParseDump(from, FormatDump(from, card, "quelt"), "a", &card.uid);
                CardImage second = ParseDump(to, FormatDump(to, first, "quelt"), "b", &card.uid);
                EXPECT_EQ(Describe(second), Describe(card)) << NameOf(from) << " to " << NameOf(to);
                EXPECT_FALSE(second.KeyKnown(1, KeyType::A));
                EXPECT_TRUE(second.KeyKnown(1, KeyType::B));
                EXPECT_FALSE(second.KeyKnown(2, KeyType::B));
                EXPECT_EQ(UnmarkedUnknownBytes(to, first), 0u) << NameOf(from) << " to " << NameOf(to);
            }
        }
    }
}

TEST(DumpFormats, OnlyMctMarksAnUnknownDataByte)
{
    CardImage card = SampleCard(CardKind::Classic1K, kUid4);
    card.MarkUnknown(9, 4, 3);
    for (DumpFormat format : kFormats) {
        std::size_t lost = format == DumpFormat::Mct ? 0 : 3;
        EXPECT_EQ(UnmarkedUnknownBytes(format, card), lost) << NameOf(format);
        CardImage again = ParseDump(format, FormatDump(format, card, "quelt"), "card", &card.uid);
        EXPECT_EQ(again.Known(9, 5), format != DumpFormat::Mct) << NameOf(format);
        EXPECT_EQ(again.blocks[9][5], 0) << "an unknown byte is written as 00";
    }
}

TEST(DumpFormats, MctIsSectorsWithTheirHeadersAndDashesForUnknownBytes)
{
    CardImage card = CardWithHiddenKeys(kUid4);
    std::string mct = FormatDump(DumpFormat::Mct, card, "quelt");
    EXPECT_EQ(mct.substr(0, 44), "+Sector: 0\n11223344440804005155454C5453494D\n");
    EXPECT_NE(mct.find("+Sector: 1\n"), std::string::npos);
    EXPECT_NE(mct.find("\n------------FF078069FFFFFFFFFFFF\n"), std::string::npos) << mct;
    EXPECT_NE(mct.find("\nFFFFFFFFFFFF7F078869------------\n"), std::string::npos) << mct;

    // Sectors in any order, lower case, blank lines; a sector left out is not known at all.
    std::string sector1 = mct.substr(mct.find("+Sector: 1"), mct.find("+Sector: 2") - mct.find("+Sector: 1"));
    std::string shuffled = sector1 + "\n" + mct.substr(0, mct.find("+Sector: 1"));
    for (char &c : shuffled)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t at = shuffled.find("+sector"); at != std::string::npos; at = shuffled.find("+sector", at + 1))
        shuffled.replace(at, 7, "+Sector");
    CardImage parsed = ParseDump(DumpFormat::Mct, shuffled, "card.mct");
    EXPECT_EQ(parsed.kind, CardKind::Mini) << "sector 1 is the highest: the smallest card that has it";
    EXPECT_EQ(Hex(parsed.blocks[4]), Hex(card.blocks[4]));
    EXPECT_FALSE(parsed.KeyKnown(1, KeyType::A));
    EXPECT_FALSE(parsed.BlockKnown(8)) << "sector 2 is missing";
}

TEST(DumpFormats, JsonSaysWhichKeysAreNotKnown)
{
    std::string json = FormatDump(DumpFormat::Json, CardWithHiddenKeys(kUid4), "quelt");
    EXPECT_NE(json.find("\"1\": {\n      \"KeyA\": null,\n      \"KeyB\": \"FFFFFFFFFFFF\""), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"KeyB\": null,\n      \"AccessConditions\": \"7F078869\""), std::string::npos) << json;
}

TEST(DumpFormats, RawDumpsTakeZerosForAKeyOnlyWhereTheCardHidesIt)
{
    CardImage card = SampleCard(CardKind::Classic1K, kUid4);
    std::fill_n(card.blocks[7].begin() + kTrailerKeyB, kKeySize, 0);   // transport bits: key B can be read
    std::fill_n(card.blocks[11].begin() + kTrailerKeyA, kKeySize, 0);  // key A never can
    CardImage parsed = ParseDump(DumpFormat::Binary, FormatDump(DumpFormat::Binary, card, "quelt"), "card.bin");
    EXPECT_TRUE(parsed.KeyKnown(1, KeyType::B)) << "a readable key B of zeros is the card's key B";
    EXPECT_FALSE(parsed.KeyKnown(2, KeyType::A));
    EXPECT_TRUE(parsed.KeyKnown(3, KeyType::A));
}

}  // namespace
