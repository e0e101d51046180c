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
#include "tests/support/temp_dir.h"

using namespace quelt::mifare;
using quelt::sim::test::BlockBytes;
using quelt::sim::test::Bytes;
using quelt::sim::test::kUid4;
using quelt::sim::test::kUid7;

namespace {

// Most tests below loop over this list, so a new format gets its round-trip, conversion and
// partial-image checks by being added here. NameOf and MarksUnknownBytes have to learn about it at
// the same time.
const DumpFormat kFormats[] = {DumpFormat::Binary, DumpFormat::Eml, DumpFormat::Json, DumpFormat::Mct,
                               DumpFormat::Flipper};

// The table is indexed by the enum's integer value, so its order has to follow the declaration of
// DumpFormat, and a value past the fifth would read beyond the array. The names also serve as file
// extensions in the test that saves to disk, where "card." plus the name makes the path, so they
// must be ones the library accepts.
const char *NameOf(DumpFormat format)
{
    static const char *const names[] = {"bin", "eml", "json", "mct", "nfc"};
    return names[static_cast<int>(format)];
}

// The tests' own statement of which formats can mark a byte as not known, kept apart from the
// library so that UnmarkedUnknownBytes and SaveDump are checked against it and not against
// themselves.
bool MarksUnknownBytes(DumpFormat format)
{
    return format != DumpFormat::Binary && format != DumpFormat::Eml;
}

// A blank card whose data blocks hold a pattern that depends on the block number, so blocks that
// are swapped, shifted or dropped show up. Byte i of block b is b * 7 + i modulo 256: block 9
// starts with 63, which is 3F, the value the Flipper test expects. Since 7 is odd, the first bytes
// of a 4K card's 256 blocks do not repeat. Block 0 and the trailers stay as MakeBlankCard made
// them, because the UID, keys and access bits there must remain valid.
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

// Turns a card into text so that one EXPECT_EQ compares UID, ATQA, SAK, kind and every block, and
// a failure shows the block that differs. A byte that is not known prints as "--" whatever value
// is stored under it, so two cards are equal when they agree on what is known and on the known
// values.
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
        // The fixed name "card.dump" is what the expected messages begin with. Only FileError is
        // caught: any other exception leaves the helper and fails the test that called it.
        ParseDump(format, content, "card.dump", uid);
    } catch (const FileError &error) {
        return error.what();
    }
    // The expected messages are not empty, so a malformed file that loads after all gives "" here
    // and fails its comparison.
    return "";
}

// Formats and parses each card in memory and compares the two descriptions. 4-byte and 7-byte UIDs
// are both run because block 0 is laid out differently for them.
TEST(DumpFormats, EveryFormatRoundTripsEveryKind)
{
    for (DumpFormat format : kFormats) {
        for (CardKind kind : {CardKind::Mini, CardKind::Classic1K, CardKind::Classic2K, CardKind::Classic4K}) {
            for (const Bytes &uid : {kUid4, kUid7}) {
                CardImage card = SampleCard(kind, uid);
                // No UID is passed to the parser, so it has to find the UID and its length in the
                // content alone.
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
    EXPECT_EQ(DumpFormatOf("card.NFC"), DumpFormat::Flipper);
    EXPECT_THROW(DumpFormatOf("card.txt"), FileError);
    // The only dot is in the directory name, so the path has no extension and must be refused. A
    // search for the last dot in the whole path would get this wrong.
    EXPECT_THROW(DumpFormatOf("dir.bin/card"), FileError);
}

TEST(DumpFormats, RawDumpIsTheBlocksInOrder)
{
    CardImage card = SampleCard(CardKind::Mini, kUid4);
    std::string raw = FormatDump(DumpFormat::Binary, card, "quelt");
    // A Mini card has 5 sectors of 4 blocks of 16 bytes, 320 in all, with no header or separator.
    // Block 1 therefore lies at bytes 16 to 31.
    ASSERT_EQ(raw.size(), 320u);
    EXPECT_EQ(Hex(Bytes(raw.begin() + 16, raw.begin() + 32)), Hex(card.blocks[1]));
}

TEST(DumpFormats, EmlIsWrittenInUpperCaseAndReadWithCommentsAndLowerCase)
{
    CardImage card = SampleCard(CardKind::Mini, kUid4);
    std::string eml = FormatDump(DumpFormat::Eml, card, "quelt");
    // One line is 32 hex digits and a newline, hence 33 characters. Block 0 starts with the UID
    // 11223344, its check byte 44 (the four bytes XORed together), the SAK 09 and the ATQA 04 00.
    EXPECT_EQ(eml.substr(0, 33), "11223344440904005155454C5453494D\n");
    std::string lower = "# a comment\n";
    // The cast to unsigned char is needed because tolower is undefined for a negative char value
    // other than EOF.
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
    // The closing quote and comma are part of the search, so the creator's name must stand there
    // exactly as passed, with nothing appended.
    EXPECT_NE(FormatDump(DumpFormat::Json, card, "quelt").find("\"Created\": \"quelt\","), std::string::npos);
}

TEST(DumpFormats, JsonAtqaAndSakAreTakenFromTheFile)
{
    std::string json = FormatDump(DumpFormat::Json, SampleCard(CardKind::Classic1K, kUid4), "quelt");
    // Only the Card entry changes, block 0 still says 08. The value 88 must come through, so for
    // the SAK the file's own entry is preferred to block 0 as long as the UID agrees. Both strings
    // are 11 characters long, which the replace relies on.
    json.replace(json.find("\"SAK\": \"08\""), 11, "\"SAK\": \"88\"");
    EXPECT_EQ(ParseDump(DumpFormat::Json, json, "card.json").sak, 0x88);
}

// The example of a 7-byte UID whose fifth byte happens to be the BCC of its first four.
const Bytes kUid7WithBcc = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};

TEST(DumpFormats, TheUidLengthFollowsTheAtqaInBlockZero)
{
    // These three formats have no UID entry of their own, so its length has to be worked out from
    // block 0.
    for (DumpFormat format : {DumpFormat::Binary, DumpFormat::Eml, DumpFormat::Mct}) {
        // With kUid7WithBcc, 04 ^ A1 ^ B2 ^ C3 is D4, the fifth byte, so block 0 also looks like
        // that of a 4-byte card with a correct check byte. Only the ATQA tells the two apart: 44
        // 00 for seven bytes, 04 00 for four.
        for (const Bytes &uid : {kUid4, kUid7, kUid7WithBcc}) {
            std::string text = FormatDump(format, SampleCard(CardKind::Classic1K, uid), "quelt");
            CardImage loaded = ParseDump(format, text, "card");
            EXPECT_EQ(Hex(loaded.uid), Hex(uid)) << NameOf(format);
            EXPECT_EQ(SpacedHex(loaded.atqa), uid.size() == 7 ? "44 00" : "04 00") << NameOf(format);
        }
    }
    // The caller's UID decides where given.
    std::string raw = FormatDump(DumpFormat::Binary, SampleCard(CardKind::Classic1K, kUid7WithBcc), "quelt");
    // The same ambiguous block 0 read with a 4-byte UID from the caller: the ATQA would say seven
    // bytes, but the given length is used.
    Bytes four(kUid7WithBcc.begin(), kUid7WithBcc.begin() + 4);
    EXPECT_EQ(ParseDump(DumpFormat::Binary, raw, "card.bin", &four).uid.size(), 4u);
}

// Edits the card entries of a JSON and a Flipper file so that they name a 4-byte UID while block 0
// keeps all seven bytes, then checks that block 0 supplies both UID and ATQA. The JSON case also
// carries the wrong ATQA 0400; the Flipper case keeps its correct one.
TEST(DumpFormats, BlockZeroWinsOverACardEntryThatContradictsIt)
{
    // Old proxmark3 files of 7-byte cards name the first four bytes as the UID.
    CardImage card = SampleCard(CardKind::Classic1K, kUid7WithBcc);
    std::string json = FormatDump(DumpFormat::Json, card, "quelt");
    json.replace(json.find("\"04A1B2C3D4E5F6\""), 16, "\"04A1B2C3\"");
    json.replace(json.find("\"ATQA\": \"4400\""), 14, "\"ATQA\": \"0400\"");
    std::string nfc = FormatDump(DumpFormat::Flipper, card, "quelt");
    nfc.replace(nfc.find("UID: 04 A1 B2 C3 D4 E5 F6"), 25, "UID: 04 A1 B2 C3");
    for (auto [format, text] : {std::pair{DumpFormat::Json, json}, std::pair{DumpFormat::Flipper, nfc}}) {
        std::vector<std::string> notes;
        CardImage loaded = ParseDump(format, text, "old", nullptr, &notes);
        EXPECT_EQ(Hex(loaded.uid), "04A1B2C3D4E5F6") << NameOf(format);
        EXPECT_EQ(SpacedHex(loaded.atqa), "44 00") << NameOf(format);
        // One note per file, even for the JSON whose UID and ATQA both disagree with block 0. The
        // caller learns of the correction through this list, since the load itself succeeds.
        ASSERT_EQ(notes.size(), 1u) << NameOf(format);
        EXPECT_NE(notes[0].find("is 04A1B2C3, but block 0 holds the 7-byte UID 04A1B2C3D4E5F6 (ATQA 44 00): block "
                                "0's is taken"),
                  std::string::npos)
            << notes[0];
    }
}

TEST(DumpFormats, BlockZeroGivesTheAtqaAndSakOfACardOfTheFamily)
{
    CardImage card = SampleCard(CardKind::Classic1K, kUid4);
    // With a 4-byte UID, byte 4 of block 0 is the check byte and byte 5 the SAK. An .eml has no
    // other place for the SAK, so what is loaded can only come from here or from the card's kind.
    // 88 is accepted for a 1K card. 18 contradicts the 64 blocks in the file, so the kind's own 08
    // is used instead.
    card.blocks[0][5] = 0x88;
    CardImage loaded = ParseDump(DumpFormat::Eml, FormatDump(DumpFormat::Eml, card, "quelt"), "card.eml");
    EXPECT_EQ(loaded.sak, 0x88);
    card.blocks[0][5] = 0x18;  // a 4K card's SAK in a 1K dump: the kind's SAK
    loaded = ParseDump(DumpFormat::Eml, FormatDump(DumpFormat::Eml, card, "quelt"), "card.eml");
    EXPECT_EQ(loaded.sak, 0x08);
}

// The fixtures: a Mini card with a 7-byte UID whose fifth byte is the BCC of its first four, "Hello, fixture!"
// in block 1, sector 1 not read and key A of sector 4 not known (but in the .eml, which cannot say so).
struct FixtureCase {
    const char *file;
    // Also the expectation for key A of sector 4: both are missing from the same fixtures, and the
    // .eml gives a value for both because it has no way to mark a gap.
    bool sector1Known;
};

TEST(DumpFormats, FixturesOfEachFormatLoadAsTheirDefinitionsSay)
{
    const FixtureCase cases[] = {
        {"mini.eml", true},      // comments, spaced hex, lower case
        {"mini.mct", false},     // the dead-sector line
        {"mini.json", false},    // MifareClassicTool's export, '-' for bytes not read
        {"mini-v2.nfc", false},  // ATQA least significant byte first
        {"mini-v3.nfc", false},  // ATQA most significant byte first
    };
    for (const FixtureCase &c : cases) {
        std::vector<std::string> notes;
        CardImage card = LoadDump(std::string(QUELT_FIXTURES) + "/" + c.file, nullptr, &notes);
        // An empty list shows that the UID and ATQA in each fixture agree with its block 0,
        // including the two Flipper versions that write the ATQA in opposite byte orders.
        EXPECT_TRUE(notes.empty()) << c.file;
        EXPECT_EQ(card.kind, CardKind::Mini) << c.file;
        EXPECT_EQ(Hex(card.uid), "04A1B2C3D4E5F6") << c.file;
        EXPECT_EQ(SpacedHex(card.atqa), "44 00") << c.file;
        EXPECT_EQ(card.sak, 0x09) << c.file;
        EXPECT_EQ(std::string(card.blocks[1].begin(), card.blocks[1].begin() + 15), "Hello, fixture!") << c.file;
        // Blocks 4 to 7 are the whole of sector 1, trailer included.
        for (std::size_t block = 4; block < 8; ++block)
            EXPECT_EQ(card.BlockKnown(block), c.sector1Known) << c.file << " block " << block;
        EXPECT_EQ(card.KeyKnown(4, KeyType::A), c.sector1Known) << c.file;
        EXPECT_TRUE(card.KeyKnown(4, KeyType::B)) << c.file;
        // Block 18 is the last data block of sector 4 (blocks 16 to 19). It must stay known
        // although key A of that sector is not: a missing key does not make the sector's data
        // unknown.
        EXPECT_TRUE(card.BlockKnown(18)) << c.file;
    }
}

TEST(DumpFormats, FlipperFilesAreWrittenAsVersion4)
{
    CardImage card = SampleCard(CardKind::Classic2K, kUid4);
    card.MarkUnknown(9, 14, 2);
    std::string nfc = FormatDump(DumpFormat::Flipper, card, "quelt");
    // Everything before the first block is compared, so an added, missing or reordered header line
    // fails. The ATQA is written here with its most significant byte first, 00 04, where block 0
    // and Describe have 04 00.
    EXPECT_EQ(nfc.substr(0, nfc.find("Block 0:")), "Filetype: Flipper NFC device\nVersion: 4\nDevice type: Mifare "
                                                   "Classic\nUID: 11 22 33 44\nATQA: 00 04\nSAK: 19\nMifare "
                                                   "Classic type: 2K\nData format version: 2\n");
    EXPECT_NE(nfc.find("\nBlock 9: 3F 40 41 42 43 44 45 46 47 48 49 4A 4B 4C ?\? ?\?\n"), std::string::npos)
        << nfc;
    // A 2K card has 32 sectors of 4 blocks, so its last block is 127.
    EXPECT_NE(nfc.find("\nBlock 127: "), std::string::npos);
}

// One bad file and what must be said of it. The message is matched as a part of the real one, so a
// case may leave out the file name or the tail; the behaviour text is printed only when the case
// fails.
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
    // The search includes the opening quote of the value, which picks the block "3" and not the
    // entry of sector 3, whose value is an object. Adding 6 steps over the matched text to the
    // first digit.
    badBlock.replace(badBlock.find("\"3\": \"") + 6, 4, "zz00");
    std::string badKey = json;
    badKey.replace(badKey.find("\"KeyB\": \"FFFFFFFFFFFF\""), 22, "\"KeyB\": 12");
    std::string blockTwice = json;  // block 4 first given at the top, then in its place
    blockTwice.insert(blockTwice.find("\"0\": "), "\"4\": \"" + std::string(32, '0') + "\",\n");
    std::string mct = FormatDump(DumpFormat::Mct, SampleCard(CardKind::Mini, kUid4), "quelt");
    std::string nfc = FormatDump(DumpFormat::Flipper, SampleCard(CardKind::Mini, kUid4), "quelt");

    const MalformedCase cases[] = {
        {"a raw dump of an odd size", DumpFormat::Binary, std::string(1000, '\0'),
         "card.dump: 1000 bytes; a raw dump holds 320, 1024, 2048 or 4096"},
        {"an empty raw dump", DumpFormat::Binary, "", "card.dump: 0 bytes"},
        {"an eml line that is not hex", DumpFormat::Eml, badLine, "card.dump: line 7: expected 32 hex digits"},
        {"an eml line that is short", DumpFormat::Eml, "0011\n", "card.dump: line 1: expected 32 hex digits"},
        {"an eml file of 19 blocks", DumpFormat::Eml, eml.substr(0, 33 * 19), "card.dump: 19 blocks"},
        {"JSON that is not JSON", DumpFormat::Json, "{\n\"blocks\": {\n\"0\": ,\n}",
         "card.dump: line 3: not JSON"},
        {"JSON nested past any dump", DumpFormat::Json,
         "{\"Card\": " + std::string(100000, '[') + std::string(100000, ']') + ", \"blocks\": {}}",
         "card.dump: line 1: arrays and objects nested deeper than 32 levels"},
        {"JSON without blocks", DumpFormat::Json, "{}", "card.dump: no \"blocks\" object"},
        {"a JSON number too large for a double", DumpFormat::Json, "{\"blocks\": {\"0\": 1e999}}",
         "card.dump: a number out of range"},
        {"a JSON block that is not hex", DumpFormat::Json, badBlock,
         "card.dump: block 3: expected 32 hex digits or '--'"},
        {"a JSON dump with a gap in its blocks", DumpFormat::Json,
         std::string(json).replace(json.find("\"5\": "), 5, "\"x\": "),
         "card.dump: block 5 is missing (the file goes on to block 6)"},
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
        {"an mct dead-sector line after blocks", DumpFormat::Mct,
         std::string(mct).insert(mct.find("+Sector: 1") - 33, "*No keys found or dead sector\n"),
         "card.dump: line 5: a dead-sector line after blocks of the sector"},
        {"a Flipper file of another device", DumpFormat::Flipper,
         std::string(nfc).replace(nfc.find("Mifare Classic\n"), 14, "NTAG/Ultralight"),
         "card.dump: line 3: the device is a 'NTAG/Ultralight', not a MIFARE Classic card"},
        {"a Flipper file of version 1", DumpFormat::Flipper,
         std::string(nfc).replace(nfc.find("Version: 4"), 10, "Version: 1"),
         "card.dump: line 2: version '1'; versions 2 to 4 are read"},
        {"a Flipper file of another type", DumpFormat::Flipper, "Filetype: Flipper SubGhz Key File\n",
         "card.dump: line 1: the file type is 'Flipper SubGhz Key File'"},
        {"a Flipper file short of a block", DumpFormat::Flipper, nfc.substr(0, nfc.find("Block 19:")),
         "card.dump: no 'Block 19' line"},
        {"a Flipper block twice", DumpFormat::Flipper, nfc + nfc.substr(nfc.find("Block 3:")),
         "block 3 appears twice"},
        {"a Flipper block past the card", DumpFormat::Flipper,
         nfc + "Block 20: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n",
         "line 29: block 20 is past the card's last, 19"},
        {"a Flipper block of 15 bytes", DumpFormat::Flipper,
         std::string(nfc).replace(nfc.find("Block 1: ") + 8, 3, ""), "line 10: expected 16 hex pairs"},
        {"a Flipper block with a byte half known", DumpFormat::Flipper,
         std::string(nfc).replace(nfc.find("Block 1: ") + 9, 2, "?0"), "line 10: expected 16 hex pairs"},
        {"a Flipper block far past the card", DumpFormat::Flipper,
         nfc + "Block 1000: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n",
         "line 29: block 1000 is past the card's last, 19"},
        {"a Flipper block of a negative number", DumpFormat::Flipper,
         nfc + "Block -1: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n",
         "line 29: 'Block -1' is not a block number"},
        {"a second Flipper card type after the blocks", DumpFormat::Flipper, nfc + "Mifare Classic type: 1K\n",
         "line 29: a second 'Mifare Classic type' line (the first is line 7)"},
        {"a Flipper file of data format version 1", DumpFormat::Flipper,
         std::string(nfc).replace(nfc.find("Data format version: 2"), 22, "Data format version: 1"),
         "line 8: data format version '1'; version 2 is read"},
        {"a Flipper key map", DumpFormat::Flipper,
         std::string(nfc).insert(nfc.find("Block 0:"), "Key A map: 000000000000001F\n"),
         "line 9: a key map, which only data format version 1 has"},
        {"a JSON block given twice", DumpFormat::Json, blockTwice,
         "card.dump: line 15: \"blocks\" names \"4\" twice"},
        {"a Flipper block before the type", DumpFormat::Flipper, "Filetype: Flipper NFC device\nBlock 0: 00\n",
         "line 2: a block before the 'Mifare Classic type' line"},
        {"an mct dump whose UID is not known", DumpFormat::Mct,
         std::string(mct).replace(mct.find('\n') + 1, 2, "--"),
         "card.dump: the UID bytes of block 0 are not known"},
    };
    for (const MalformedCase &c : cases) {
        std::string message = ErrorOf(c.format, c.content);
        EXPECT_NE(message.find(c.message), std::string::npos) << c.behaviour << ": " << message;
    }
}

// The given UID differs from the card's in its last byte only, 45 against 44, so a comparison that
// stops early would let the file through. The whole message is compared here, not a part of it.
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
    // Trailer condition 3 (011) lets neither key read key B. The bits must be set for .bin and
    // .eml: they store zeros for the unknown key, and zeros are read back as unknown only where
    // the access bits hide the key. Sector 1 needs no such change, since key A cannot be read
    // under any condition.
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
                // The second file is made from the parsed first one, not from the card, so
                // anything the first format loses shows in the final comparison. With five formats
                // this covers 25 ordered pairs, each format paired with itself too.
                CardImage second = ParseDump(to, FormatDump(to, first, "quelt"), "b", &card.uid);
                EXPECT_EQ(Describe(second), Describe(card)) << NameOf(from) << " to " << NameOf(to);
                EXPECT_FALSE(second.KeyKnown(1, KeyType::A));
                EXPECT_TRUE(second.KeyKnown(1, KeyType::B));
                EXPECT_FALSE(second.KeyKnown(2, KeyType::B));
                // Hidden keys do not count as lost, even for .bin and .eml, because their zeros
                // are understood on reading. Unknown data bytes do count, as the next test shows.
                EXPECT_EQ(UnmarkedUnknownBytes(to, first), 0u) << NameOf(from) << " to " << NameOf(to);
            }
        }
    }
}

// The fixture supplies Path() for the one test here that saves and loads real files; the others
// work on strings, apart from the one that reads the stored fixtures.
class DumpFiles : public quelt::test::TempDirTest {};

TEST_F(DumpFiles, BinAndEmlRefuseAnImageWithDataBytesNotKnown)
{
    CardImage card = SampleCard(CardKind::Classic1K, kUid4);
    card.MarkUnknown(9, 4, 3);
    card.MarkUnknown(21, 0, 16);
    for (DumpFormat format : kFormats) {
        // 3 bytes of block 9 and the 16 of block 21 make the 19 that .bin and .eml would lose
        // without a trace.
        std::size_t lost = MarksUnknownBytes(format) ? 0 : 19;
        EXPECT_EQ(UnmarkedUnknownBytes(format, card), lost) << NameOf(format);
        std::string path = Path(std::string("card.") + NameOf(format));
        if (MarksUnknownBytes(format)) {
            SaveDump(card, path, "quelt");
            CardImage again = LoadDump(path);
            // The unknown range is bytes 4 to 6. Byte 5 lies inside it and byte 7 is the first one
            // after it, so a range that comes back too long is noticed.
            EXPECT_FALSE(again.Known(9, 5)) << NameOf(format);
            EXPECT_TRUE(again.Known(9, 7)) << NameOf(format);
            EXPECT_FALSE(again.BlockKnown(21)) << NameOf(format);
            continue;
        }
        try {
            SaveDump(card, path, "quelt");
            // Reached only if SaveDump returns without throwing; without it, a partial image that
            // was saved silently would pass.
            ADD_FAILURE() << NameOf(format) << " saved a partial image";
        } catch (const FileError &error) {
            // The sectors named are those of the two blocks: 9 / 4 is 2 and 21 / 4 is 5, in
            // ascending order.
            EXPECT_EQ(std::string(error.what()), path +
                                                     ": sectors 2, 5 hold bytes not known, which .bin, .mfd and "
                                                     ".eml cannot mark; .mct, .json and .nfc can");
        }
        // A nonzero result means the path does not exist: the refusal must leave no empty or
        // half-written file behind.
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "nothing is written";
    }
}

TEST(DumpFormats, EmlTakesHexInSpacedPairs)
{
    CardImage card = SampleCard(CardKind::Mini, kUid4);
    std::string spaced;
    for (std::size_t block = 0; block < card.blocks.size(); ++block)
        spaced += SpacedHex(card.blocks[block]) + "\n";
    EXPECT_EQ(Describe(ParseDump(DumpFormat::Eml, spaced, "card.eml")), Describe(card));
}

TEST(DumpFormats, MctIsSectorsWithTheirHeadersAndDashesForUnknownBytes)
{
    CardImage card = CardWithHiddenKeys(kUid4);
    std::string mct = FormatDump(DumpFormat::Mct, card, "quelt");
    // The 44 characters are the 11 of the header line and the 33 of block 0.
    EXPECT_EQ(mct.substr(0, 44), "+Sector: 0\n11223344440804005155454C5453494D\n");
    EXPECT_NE(mct.find("+Sector: 1\n"), std::string::npos);
    EXPECT_NE(mct.find("\n------------FF078069FFFFFFFFFFFF\n"), std::string::npos) << mct;
    EXPECT_NE(mct.find("\nFFFFFFFFFFFF7F078869------------\n"), std::string::npos) << mct;

    // Sectors in any order, lower case, blank lines; a sector left out is not known at all.
    std::string sector1 = mct.substr(mct.find("+Sector: 1"), mct.find("+Sector: 2") - mct.find("+Sector: 1"));
    // Puts sector 1 before sector 0 and drops everything from sector 2 on. The search for
    // "+Sector: 1" would also match sector 10, but sector 1 comes first in the file.
    std::string shuffled = sector1 + "\n" + mct.substr(0, mct.find("+Sector: 1"));
    for (char &c : shuffled)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Lower-casing the whole text changed the headers too, so their capital S is put back and only
    // the hex digits stay in lower case. Searching on from at + 1 moves past the header just
    // handled.
    for (std::size_t at = shuffled.find("+sector"); at != std::string::npos; at = shuffled.find("+sector", at + 1))
        shuffled.replace(at, 7, "+Sector");
    CardImage parsed = ParseDump(DumpFormat::Mct, shuffled, "card.mct");
    EXPECT_EQ(parsed.kind, CardKind::Classic1K) << "block 0's SAK 08 names a 1K, though sector 1 is the highest";
    EXPECT_EQ(Hex(parsed.blocks[4]), Hex(card.blocks[4]));
    EXPECT_FALSE(parsed.KeyKnown(1, KeyType::A));
    EXPECT_FALSE(parsed.BlockKnown(8)) << "sector 2 is missing";
}

// With a single sector left, the number of sectors in the file says nothing about the card's size,
// so the kind has to come from the SAK in block 0: 09 for a Mini, 08 for a 1K and 18 for a 4K.
TEST(DumpFormats, AnMctOfSectorZeroAloneIsTheCardItsSakNames)
{
    struct Case {
        CardKind kind;
        Bytes uid;
    };
    for (const Case &c : {Case{CardKind::Mini, kUid4}, Case{CardKind::Classic1K, kUid4},
                          Case{CardKind::Classic4K, kUid4}, Case{CardKind::Classic1K, kUid7}}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " UID " + Hex(c.uid));
        std::string mct = FormatDump(DumpFormat::Mct, SampleCard(c.kind, c.uid), "quelt");
        CardImage parsed = ParseDump(DumpFormat::Mct, mct.substr(0, mct.find("+Sector: 1")), "card.mct");
        EXPECT_EQ(parsed.kind, c.kind);
        EXPECT_TRUE(parsed.BlockKnown(1));
        // Block 4 must exist in the image, which has the size of the whole card, but be marked as
        // not known.
        EXPECT_FALSE(parsed.BlockKnown(4)) << "sector 1 is not in the file";
    }
}

TEST(DumpFormats, TextDumpsMayStartWithAByteOrderMark)
{
    // Binary is left out because there every byte is card data: three more bytes would make a 1K
    // dump 1027 bytes long, which is no valid size.
    for (DumpFormat format : {DumpFormat::Eml, DumpFormat::Mct, DumpFormat::Json, DumpFormat::Flipper}) {
        SCOPED_TRACE(NameOf(format));
        const CardImage card = SampleCard(CardKind::Classic1K, kUid4);
        const std::string text = FormatDump(format, card, "quelt");
        // Both sides are parsed from the same text, once with the three-byte UTF-8 mark in front,
        // so the test asks only that the mark makes no difference.
        EXPECT_EQ(Describe(ParseDump(format, "\xEF\xBB\xBF" + text, "card.dump")),
                  Describe(ParseDump(format, text, "card.dump")));
    }
}

TEST(DumpFormats, JsonSaysWhichKeysAreNotKnown)
{
    std::string json = FormatDump(DumpFormat::Json, CardWithHiddenKeys(kUid4), "quelt");
    // An unknown key is written as null and not as zeros, which could be a real key. Sector 1
    // lacks key A and still gives its key B; sector 2 is the reverse, with the access bits that
    // hide key B.
    EXPECT_NE(json.find("\"1\": {\n      \"KeyA\": null,\n      \"KeyB\": \"FFFFFFFFFFFF\""), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"KeyB\": null,\n      \"AccessConditions\": \"7F078869\""), std::string::npos) << json;
}

TEST(DumpFormats, RawDumpsTakeZerosForAKeyOnlyWhereTheCardHidesIt)
{
    CardImage card = SampleCard(CardKind::Classic1K, kUid4);
    std::fill_n(card.blocks[7].begin() + kTrailerKeyB, kKeySize, 0);   // transport bits: key B can be read
    std::fill_n(card.blocks[11].begin() + kTrailerKeyA, kKeySize, 0);  // key A never can
    // A raw dump holds only values, so on loading the zeros must be judged by the access bits
    // beside them. In sector 1 the transport bits let key B be read, so its zeros are the real
    // key; in sector 2 the zeros stand where key A would be, which no read shows.
    CardImage parsed = ParseDump(DumpFormat::Binary, FormatDump(DumpFormat::Binary, card, "quelt"), "card.bin");
    EXPECT_TRUE(parsed.KeyKnown(1, KeyType::B)) << "a readable key B of zeros is the card's key B";
    EXPECT_FALSE(parsed.KeyKnown(2, KeyType::A));
    // Sector 3 was left alone and is the control: a key A that is not all zeros counts as known,
    // although the card would hide it.
    EXPECT_TRUE(parsed.KeyKnown(3, KeyType::A));
}

}  // namespace
