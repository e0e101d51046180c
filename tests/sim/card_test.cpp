// The card in the field: ISO/IEC 14443-3 states, cascade levels, authentication, multi-block reads and writes,
// value blocks and the transfer buffer, each through the reader's command payloads.
#include <gtest/gtest.h>

#include "tests/sim/sim_harness.h"

using namespace quelt::sim;
using namespace quelt::sim::test;
using quelt::ReaderStatus;

namespace {

// Raw command payloads go through a Harness to a simulated card, and the tests compare the reply,
// whose first byte is the status, or the blocks the card then holds. A session runs from request
// (0x31) through anticollision (0x32) and select (0x33) to authentication (0x37), which opens one
// sector for reads, writes and value operations. A refusal or failed authentication ends that
// session, so tests that go on afterwards select the card again. The value tests share a fixture
// that is already authenticated.
const Bytes kWrongKey = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
// These constants are compared with the whole reply, so a refusal that carried data after its
// status would also fail.
const Bytes kNoCard = Status(ReaderStatus::NoCard);
const Bytes kAuthFailed = Status(ReaderStatus::AuthFailed);
const Bytes kNotPermitted = Status(ReaderStatus::NotPermitted);
const Bytes kBadValue = Status(ReaderStatus::BadValueBlock);
const Bytes kOk = {0x00};

// The expected bytes of a value block. The address is a parameter of its own because a transfer
// can leave a block holding another block's address.
Bytes Value(std::int32_t value, std::uint8_t address)
{
    return BlockBytes(EncodeValueBlock(value, address));
}
// The operand travels as four bytes, lowest first: 150 becomes 96 00 00 00 and 999 becomes E7 03
// 00 00. The cast to unsigned comes first so that the shifts are well defined for negative values
// too.
Bytes Operand(std::int32_t operand)
{
    auto raw = static_cast<std::uint32_t>(operand);
    return {static_cast<std::uint8_t>(raw), static_cast<std::uint8_t>(raw >> 8),
            static_cast<std::uint8_t>(raw >> 16), static_cast<std::uint8_t>(raw >> 24)};
}

// The reply is the status and the two ATQA bytes. A 7-byte UID adds 0x40 to the first of them, so
// 04 becomes 44 and 02 becomes 42.
TEST(CardStates, RequestAnswersTheAtqaOfEachKindAndUidSize)
{
    struct Case {
        CardKind kind;
        Bytes uid;
        const char *atqa;
    } cases[] = {
        {CardKind::Mini, kUid4, "00 04 00"},      {CardKind::Classic1K, kUid4, "00 04 00"},
        {CardKind::Classic4K, kUid4, "00 02 00"}, {CardKind::Mini, kUid7, "00 44 00"},
        {CardKind::Classic1K, kUid7, "00 44 00"}, {CardKind::Classic4K, kUid7, "00 42 00"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Hex(Harness(c.kind, c.uid).Run({0x31, 0x26})), c.atqa);
}

TEST(CardStates, SelectAnswersTheSakOfEachKind)
{
    struct Case {
        CardKind kind;
        const char *sak;
    } cases[] = {{CardKind::Mini, "00 09"}, {CardKind::Classic1K, "00 08"}, {CardKind::Classic4K, "00 18"}};
    for (const Case &c : cases) {
        Harness reader(c.kind);
        reader.Run({0x31, 0x26});
        reader.Run({0x32, 0x93});
        // The select payload carries the cascade code and the four UID bytes without a check byte;
        // the reply is the status and the SAK.
        EXPECT_EQ(Hex(reader.Run(Join({{0x33, 0x93}, kUid4}))), c.sak);
    }
}

// Request code 0x26 (REQA) reaches idle cards only, while 0x52 (WUPA) also reaches halted ones.
TEST(CardStates, HaltedCardAnswersOnlyWakeUp)
{
    Harness reader;
    ASSERT_TRUE(reader.Select());
    EXPECT_EQ(Hex(reader.Run({0x34})), "00");
    EXPECT_EQ(Hex(reader.Run({0x31, 0x26})), Hex(kNoCard)) << "REQA finds no halted card";
    EXPECT_EQ(Hex(reader.Run({0x31, 0x52})), "00 04 00") << "WUPA wakes it";
    // Selecting with 0x52 matters here: a card that was halted before might not answer the plain
    // request.
    ASSERT_TRUE(reader.Select(0x52));
    EXPECT_EQ(Hex(reader.Run({0x34})), "00");
    EXPECT_EQ(Hex(reader.Run({0x31, 0x26})), Hex(kNoCard)) << "and halting it again puts it back to sleep";
}

// A second request drops both the selection and the authentication, so the read that follows finds
// no card although block 4 was open before.
TEST(CardStates, RequestToAnAwakeCardStartsItsCycleAgain)
{
    Harness reader;
    ASSERT_TRUE(reader.Select());
    ASSERT_EQ(Hex(reader.Authenticate(0x60, 4, kTransportKey)), "00");
    EXPECT_EQ(Hex(reader.Run({0x31, 0x26})), "00 04 00");
    EXPECT_EQ(Hex(reader.Run({0x38, 0x04, 0x01})), Hex(kNoCard)) << "a card that is not selected does not answer";
}

// A card woken from halt returns to halt, not to idle, when its session fails. After the wrong
// key, REQA therefore finds nothing and only WUPA brings the card back.
TEST(CardStates, AWokenCardFallsBackToHaltWhenItsSessionEnds)
{
    Harness reader;
    ASSERT_TRUE(reader.Select());
    reader.Run({0x34});
    ASSERT_TRUE(reader.Select(0x52));
    EXPECT_EQ(Hex(reader.Authenticate(0x60, 4, kWrongKey)), Hex(kAuthFailed));
    EXPECT_EQ(Hex(reader.Run({0x31, 0x26})), Hex(kNoCard));
    EXPECT_EQ(Hex(reader.Run({0x31, 0x52})), "00 04 00");
}

TEST(CardStates, SelectWithAnotherUidIsNotAnsweredAndSendsTheCardBackToIdle)
{
    Harness reader;
    reader.Run({0x31, 0x26});
    // The last UID byte is 45 where the card has 44, so the select is meant for some other card.
    EXPECT_EQ(Hex(reader.Run({0x33, 0x93, 0x11, 0x22, 0x33, 0x45})), Hex(kNoCard));
    EXPECT_EQ(Hex(reader.Run({0x32, 0x93})), Hex(kNoCard)) << "no longer ready";
    // A plain request reaches the card again, which shows that it went to idle and not to halt.
    EXPECT_TRUE(reader.Select());
}

TEST(CardStates, CommandsBeforeARequestFindNoCard)
{
    Harness reader;
    EXPECT_EQ(Hex(reader.Run({0x32, 0x93})), Hex(kNoCard));
    EXPECT_EQ(Hex(reader.Run({0x34})), Hex(kNoCard));
    EXPECT_EQ(Hex(reader.Authenticate(0x60, 4, kTransportKey)), Hex(kNoCard));
    EXPECT_EQ(Hex(reader.Run({0x38, 0x04, 0x01})), Hex(kNoCard));
}

TEST(CardStates, FieldOffResetsTheCardAndFieldOnBringsItBackIdle)
{
    Harness reader;
    ASSERT_TRUE(reader.Select());
    // Halting first gives the last check its meaning: without the field reset, the halted card
    // would ignore REQA.
    reader.Run({0x34});
    EXPECT_EQ(Hex(reader.Run({0x2A, 0x00})), "00");
    EXPECT_EQ(Hex(reader.Run({0x31, 0x52})), Hex(kNoCard)) << "no card answers with the field off";
    EXPECT_EQ(Hex(reader.Run({0x2A, 0x01})), "00");
    EXPECT_EQ(Hex(reader.Run({0x31, 0x26})), "00 04 00") << "the halted card came back idle";
}

TEST(CascadeLevels, SevenByteUidIsCompletedAtLevelTwo)
{
    Harness reader(CardKind::Classic1K, kUid7);
    EXPECT_EQ(Hex(reader.Run({0x31, 0x26})), "00 44 00");
    // At the first level a 7-byte UID shows the cascade tag 88 and its first three bytes; the
    // other four follow at level two (0x95).
    EXPECT_EQ(Hex(reader.Run({0x32, 0x93})), "00 88 04 51 52");
    EXPECT_EQ(Hex(reader.Run({0x33, 0x93, 0x88, 0x04, 0x51, 0x52})), "00 04") << "SAK: UID not complete";
    EXPECT_EQ(Hex(reader.Authenticate(0x60, 4, kTransportKey)), Hex(kNoCard)) << "not selected before level 2";

    // The failed authentication ended the selection, so the cascade starts again from the request.
    reader.Run({0x31, 0x26});
    reader.Run({0x32, 0x93});
    reader.Run({0x33, 0x93, 0x88, 0x04, 0x51, 0x52});
    EXPECT_EQ(Hex(reader.Run({0x32, 0x95})), "00 53 64 65 66");
    EXPECT_EQ(Hex(reader.Run({0x33, 0x95, 0x53, 0x64, 0x65, 0x66})), "00 08");
    EXPECT_EQ(Hex(reader.Authenticate(0x60, 0, kTransportKey)), "00") << "with the last four UID bytes";
    // Block 0 of a 7-byte card holds the seven UID bytes, the SAK 08, the ATQA 44 00 and then
    // manufacturer data. Unlike the 4-byte layout, it has no check byte after the UID.
    EXPECT_EQ(Hex(reader.Run({0x38, 0x00, 0x01})), "00 04 51 52 53 64 65 66 08 44 00 51 55 45 4C 54 53");
}

TEST(CascadeLevels, LevelTwoOnAFourByteCardIsNotAnswered)
{
    Harness reader;
    reader.Run({0x31, 0x26});
    // A four-byte UID is complete at the first level, so the card has nothing to offer at the
    // second.
    EXPECT_EQ(Hex(reader.Run({0x32, 0x95})), Hex(kNoCard));
}

TEST(CascadeLevels, AuthenticationWithTheFirstFourBytesOfASevenByteUidFails)
{
    Harness reader(CardKind::Classic1K, kUid7);
    reader.Run({0x31, 0x26});
    reader.Run({0x32, 0x93});
    reader.Run({0x33, 0x93, 0x88, 0x04, 0x51, 0x52});
    reader.Run({0x32, 0x95});
    reader.Run({0x33, 0x95, 0x53, 0x64, 0x65, 0x66});
    reader.Run(Join({{0x35}, kTransportKey}));
    // The card is fully selected and the right key is loaded, so only the UID bytes can cause the
    // failure: 04 51 52 53 is sent where 53 64 65 66 is needed.
    EXPECT_EQ(Hex(reader.Run({0x37, 0x60, 0x04, 0x04, 0x51, 0x52, 0x53})), Hex(kAuthFailed));
}

TEST(Authentication, WrongKeyFailsAndEndsTheSession)
{
    Harness reader;
    ASSERT_TRUE(reader.Select());
    EXPECT_EQ(Hex(reader.Authenticate(0x60, 4, kWrongKey)), Hex(kAuthFailed));
    // Even the right key gets no answer until the card has been selected again.
    EXPECT_EQ(Hex(reader.Authenticate(0x60, 4, kTransportKey)), Hex(kNoCard)) << "the card went back to idle";
    ASSERT_TRUE(reader.Select());
    EXPECT_EQ(Hex(reader.Authenticate(0x60, 4, kTransportKey)), "00");
}

TEST(Authentication, NoLoadedKeyOrAnotherUidFails)
{
    Harness reader;
    ASSERT_TRUE(reader.Select());
    // Sent as a raw payload of key code, block and four UID bytes, because the Harness helper is
    // always given a key.
    EXPECT_EQ(Hex(reader.Run({0x37, 0x60, 0x04, 0x11, 0x22, 0x33, 0x44})), Hex(kAuthFailed)) << "no key loaded";
    ASSERT_TRUE(reader.Select());
    // The key is now the right one, which leaves the changed last UID byte as the only reason to
    // fail.
    reader.Run(Join({{0x35}, kTransportKey}));
    EXPECT_EQ(Hex(reader.Run({0x37, 0x60, 0x04, 0x11, 0x22, 0x33, 0x45})), Hex(kAuthFailed)) << "another UID";
}

TEST(Authentication, BlockBeyondTheCardFails)
{
    Harness reader(CardKind::Mini);
    ASSERT_TRUE(reader.Select());
    // A Mini has 5 sectors of 4 blocks, numbered 0 to 19, so 20 is the first block past its end.
    EXPECT_EQ(Hex(reader.Authenticate(0x60, 20, kTransportKey)), Hex(kAuthFailed));
}

TEST(Authentication, OpensOnlyItsOwnSector)
{
    Harness reader;
    ASSERT_TRUE(reader.Select());
    ASSERT_EQ(Hex(reader.Authenticate(0x60, 5, kTransportKey)), "00");
    // Authenticating through block 5 opens the whole of sector 1, so block 4 can be read. Only the
    // status is compared here.
    EXPECT_EQ(Hex(reader.Run({0x38, 0x04, 0x01})).substr(0, 2), "00");
    EXPECT_EQ(Hex(reader.Run({0x38, 0x08, 0x01})), Hex(kNotPermitted)) << "sector 2 was not authenticated";
    EXPECT_EQ(Hex(reader.Run({0x38, 0x04, 0x01})), Hex(kNoCard)) << "and the refusal ended the session";
}

TEST(Authentication, NewAuthenticationReplacesTheOldOne)
{
    Harness reader;
    ASSERT_TRUE(reader.Select());
    ASSERT_EQ(Hex(reader.Authenticate(0x60, 4, kTransportKey)), "00");
    // Another sector can be authenticated within the same session, with no new select between.
    ASSERT_EQ(Hex(reader.Authenticate(0x60, 8, kTransportKey)), "00");
    EXPECT_EQ(Hex(reader.Run({0x38, 0x08, 0x01})).substr(0, 2), "00");
    // Sector 1 was open a moment ago, but only the latest authentication counts.
    EXPECT_EQ(Hex(reader.Run({0x38, 0x04, 0x01})), Hex(kNotPermitted));
}

TEST(Authentication, FourKSectorsOfSixteenBlocks)
{
    Harness reader(CardKind::Classic4K);
    ASSERT_TRUE(reader.Select());
    // The first 32 sectors have 4 blocks each and end at block 127; the later ones have 16. Block
    // 200 is thus in sector 32 + (200 - 128) / 16 = 36.
    ASSERT_EQ(Hex(reader.Authenticate(0x60, 200, kTransportKey)), "00");  // sector 36: blocks 192 to 207
    Bytes data(16 * 15, 0x5A);
    EXPECT_EQ(Hex(reader.Run(Join({{0x39, 192, 15}, data}))), "00") << "15 data blocks of one sector at once";
    EXPECT_EQ(Hex(reader.Run({0x38, 192, 15})), Hex(Join({{0x00}, data})));
    // Block 207 is the trailer: key A is masked with zeros, while the transport condition lets key
    // A read key B.
    EXPECT_EQ(Hex(reader.Run({0x38, 207, 1})), "00 00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF");
}

TEST(BlockAccess, MultiBlockReadMasksTheTrailer)
{
    Harness reader;
    ASSERT_TRUE(reader.Select());
    ASSERT_EQ(Hex(reader.Authenticate(0x60, 4, kTransportKey)), "00");
    Bytes zeros(16 * 3, 0);
    // Blocks 4 to 6 are blank data and block 7 is the trailer, masked just as in a single-block
    // read.
    EXPECT_EQ(
        Hex(reader.Run({0x38, 0x04, 0x04})),
        Hex(Join(
            {{0x00}, zeros, {0, 0, 0, 0, 0, 0, 0xFF, 0x07, 0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})));
}

TEST(BlockAccess, MultiBlockWriteAcrossTheSectorIsRefusedWhole)
{
    Harness reader;
    ASSERT_TRUE(reader.Select());
    ASSERT_EQ(Hex(reader.Authenticate(0x60, 4, kTransportKey)), "00");
    Bytes data(16 * 5, 0x77);
    // Five blocks from block 4 reach block 8, which belongs to sector 2. The range is checked
    // before the first write, so block 4 stays blank too.
    EXPECT_EQ(Hex(reader.Run(Join({{0x39, 0x04, 0x05}, data}))), Hex(kNotPermitted));
    EXPECT_EQ(Hex(BlockBytes(reader.image().blocks[4])), Hex(Bytes(16, 0))) << "nothing was written";
}

TEST(BlockAccess, MultiBlockReadPastTheCardIsRefused)
{
    Harness reader(CardKind::Mini);
    ASSERT_TRUE(reader.Select());
    ASSERT_EQ(Hex(reader.Authenticate(0x60, 16, kTransportKey)), "00");
    // Blocks 16 to 19 are the last sector of a Mini; the fifth block asked for would be block 20,
    // past the end.
    EXPECT_EQ(Hex(reader.Run({0x38, 16, 5})), Hex(kNotPermitted));
}

TEST(BlockAccess, WriteThenReadBack)
{
    Harness reader;
    ASSERT_TRUE(reader.Select());
    ASSERT_EQ(Hex(reader.Authenticate(0x61, 6, kTransportKey)), "00");
    EXPECT_EQ(Hex(reader.Run({0x38, 0x04, 0x01})), Hex(kNotPermitted))
        << "transport key B can be read, so opens nothing";
    // The refusal ended the session, so the card has to be selected again before key A is tried.
    ASSERT_TRUE(reader.Select());
    ASSERT_EQ(Hex(reader.Authenticate(0x60, 6, kTransportKey)), "00");
    // The data includes XOFF, XON, carriage return and line feed codes, which must come back
    // unchanged as ordinary bytes.
    Bytes data = {0x11, 0x13, 0x0D, 0x0A, 0x02, 0xA2, 0x00, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(Hex(reader.Run(Join({{0x39, 0x06, 0x01}, data}))), "00");
    EXPECT_EQ(Hex(reader.Run({0x38, 0x06, 0x01})), Hex(Join({{0x00}, data})));
}

TEST(BlockAccess, BlockZeroIsReadOnly)
{
    Harness reader;
    ASSERT_TRUE(reader.Select());
    ASSERT_EQ(Hex(reader.Authenticate(0x60, 0, kTransportKey)), "00");
    // The transport conditions would let key A write a data block, so this refusal is a rule of
    // block 0 itself.
    EXPECT_EQ(Hex(reader.Run(Join({{0x39, 0x00, 0x01}, Bytes(16, 0)}))), Hex(kNotPermitted));
    // The fifth byte is the check byte, the XOR of the UID: 11 ^ 22 ^ 33 ^ 44 = 44.
    EXPECT_EQ(Hex(BlockBytes(reader.image().blocks[0])), "11 22 33 44 44 08 04 00 51 55 45 4C 54 53 49 4D")
        << "UID, BCC, SAK, ATQA, manufacturer data";
}

// A card of the second "magic" generation takes block 0 as any data block, whatever it holds, and answers the
// next request, anticollision and select with what it holds: the UID at the card's own length.
TEST(BlockAccess, Gen2CardAnswersWithTheBlockZeroWritten)
{
    // uid is what the card starts with and zero is the block written over it. The expected SAK
    // comes from byte 5 of a 4-byte layout and byte 7 of a 7-byte one, hence the answer 88 in the
    // first case. The second level is empty for a 4-byte UID, which has none.
    struct Case {
        const char *name;
        Bytes uid;
        Bytes zero;
        const char *atqa, *levels[2], *sak;
    } cases[] = {
        {"4-byte UID",
         kUid4,
         {0xA1, 0xB2, 0xC3, 0xD4, 0xA1 ^ 0xB2 ^ 0xC3 ^ 0xD4, 0x88, 0x04, 0x00, 1, 2, 3, 4, 5, 6, 7, 8},
         "00 04 00",
         {"00 A1 B2 C3 D4", ""},
         "00 88"},
        {"7-byte UID",
         kUid7,
         {0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x08, 0x44, 0x00, 1, 2, 3, 4, 5, 6},
         "00 44 00",
         {"00 88 04 0A 0B", "00 0C 0D 0E 0F"},
         "00 08"},
        // It checks nothing: a wrong BCC and a SAK of no card are taken, and answered.
        {"no check",
         kUid4,
         {0x01, 0x02, 0x03, 0x04, 0x00, 0x5A, 0x04, 0x00, 1, 2, 3, 4, 5, 6, 7, 8},
         "00 04 00",
         {"00 01 02 03 04", ""},
         "00 5A"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Harness reader(MakeBlankCard(CardKind::Classic1K, c.uid), BlockZero::Writable);
        // The UID is known here, so select follows the request without anticollision. A 7-byte UID
        // needs the cascade tag and its first three bytes at this level.
        Bytes level1 = Join({{0x33, 0x93}, c.uid.size() == 4 ? c.uid : Bytes{0x88, c.uid[0], c.uid[1], c.uid[2]}});
        ASSERT_EQ(reader.Run({0x31, 0x26}).at(0), 0);
        ASSERT_EQ(reader.Run(level1).at(0), 0);
        if (c.uid.size() == 7) {
            ASSERT_EQ(reader.Run(Join({{0x33, 0x95}, Bytes(c.uid.begin() + 3, c.uid.end())})).at(0), 0);
        }
        ASSERT_EQ(Hex(reader.Authenticate(0x60, 0, kTransportKey)), "00");
        ASSERT_EQ(Hex(reader.Run(Join({{0x39, 0x00, 0x01}, c.zero}))), "00");
        EXPECT_EQ(Hex(BlockBytes(reader.image().blocks[0])), Hex(c.zero));

        // A new request ends the current session, so the card has to answer from the block just
        // written.
        EXPECT_EQ(Hex(reader.Run({0x31, 0x52})), c.atqa);
        Bytes first = reader.Run({0x32, 0x93});
        EXPECT_EQ(Hex(first), c.levels[0]);
        // The select sends back the bytes the card itself offered, without their status byte, as a
        // reader would.
        Bytes sak = reader.Run(Join({{0x33, 0x93}, Bytes(first.begin() + 1, first.end())}));
        if (c.uid.size() == 7) {
            Bytes second = reader.Run({0x32, 0x95});
            EXPECT_EQ(Hex(second), c.levels[1]);
            // Replaces the SAK of the first level, which only says that the UID is incomplete.
            sak = reader.Run(Join({{0x33, 0x95}, Bytes(second.begin() + 1, second.end())}));
        }
        EXPECT_EQ(Hex(sak), c.sak);
        // Authentication takes the new UID's last four bytes.
        auto lastFour = c.zero.begin() + (c.uid.size() == 4 ? 0 : 3);
        // The raw commands are used so that the new UID can be given explicitly.
        reader.Run(Join({{0x35}, kTransportKey}));
        EXPECT_EQ(Hex(reader.Run(Join({{0x37, 0x60, 0x04}, Bytes(lastFour, lastFour + 4)}))), "00");
    }
}

// Each test gets its own card, already authenticated with key A for sector 1. Block 4 holds 100,
// block 5 the largest 32-bit value and block 6 only zeros, so the tests have a normal value, one
// at the limit and an invalid one.
class ValueBlocks : public ::testing::Test {
protected:
    void SetUp() override
    {
        CardImage card = MakeBlankCard(CardKind::Classic1K, kUid4);
        card.blocks[4] = EncodeValueBlock(100, 4);
        card.blocks[5] = EncodeValueBlock(std::numeric_limits<std::int32_t>::max(), 5);
        card.blocks[6] = Block{};  // not a value block
        reader = std::make_unique<Harness>(card);
        // A fatal failure in SetUp keeps the test body from running on a card that is not ready.
        ASSERT_TRUE(reader->Select());
        ASSERT_EQ(Hex(reader->Authenticate(0x60, 4, kTransportKey)), "00");
    }
    std::unique_ptr<Harness> reader;
};

// The increment puts its result in the transfer buffer, and it is the transfer that writes it to
// the block: 100 + 23 = 123.
TEST_F(ValueBlocks, IncrementThenTransferWritesTheSum)
{
    EXPECT_EQ(Hex(reader->Run(Join({{0x3A, 0xC1, 0x04}, Operand(23)}))), "00");
    EXPECT_EQ(Hex(reader->Run({0x3B, 0x04})), "00");
    EXPECT_EQ(Hex(BlockBytes(reader->image().blocks[4])), Hex(Value(123, 4)));
}

// Values are signed, so 100 - 150 is stored as -50.
TEST_F(ValueBlocks, DecrementBelowZeroIsAllowed)
{
    EXPECT_EQ(Hex(reader->Run(Join({{0x3A, 0xC0, 0x04}, Operand(150)}))), "00");
    EXPECT_EQ(Hex(reader->Run({0x3B, 0x04})), "00");
    EXPECT_EQ(Hex(BlockBytes(reader->image().blocks[4])), Hex(Value(-50, 4)));
}

// Restore takes an operand but ignores it: 999 is sent and 100 arrives. The target, block 6, need
// not be a value block beforehand, and it ends up with address 4 from the source.
TEST_F(ValueBlocks, RestoreCopiesTheValueAndTheTransferKeepsTheSourceAddress)
{
    EXPECT_EQ(Hex(reader->Run(Join({{0x3A, 0xC2, 0x04}, Operand(999)}))), "00");
    EXPECT_EQ(Hex(reader->Run({0x3B, 0x06})), "00");
    EXPECT_EQ(Hex(BlockBytes(reader->image().blocks[6])), Hex(Value(100, 4)));
}

TEST_F(ValueBlocks, ABlockNotInValueFormatIsRefused)
{
    // Block 6 is all zeros, so its inverted copy of the value does not match and the format check
    // fails.
    EXPECT_EQ(Hex(reader->Run(Join({{0x3A, 0xC1, 0x06}, Operand(1)}))), Hex(kBadValue));
}

TEST_F(ValueBlocks, AResultPastInt32IsRefused)
{
    // Adding 1 to the largest 32-bit value would overflow. It is refused with the same status as a
    // badly formed block, and block 5 keeps its value.
    EXPECT_EQ(Hex(reader->Run(Join({{0x3A, 0xC1, 0x05}, Operand(1)}))), Hex(kBadValue));
    EXPECT_EQ(Hex(BlockBytes(reader->image().blocks[5])), Hex(Value(std::numeric_limits<std::int32_t>::max(), 5)));
}

TEST_F(ValueBlocks, TransferWithoutABufferIsRefused)
{
    // The sector is open but no value operation has run, so there is nothing to write.
    EXPECT_EQ(Hex(reader->Run({0x3B, 0x04})), Hex(kNotPermitted));
}

TEST_F(ValueBlocks, ANewAuthenticationLosesTheBuffer)
{
    EXPECT_EQ(Hex(reader->Run(Join({{0x3A, 0xC1, 0x04}, Operand(1)}))), "00");
    // The same key and sector are used again, which shows that any repeat of the authentication is
    // enough to drop the buffer.
    ASSERT_EQ(Hex(reader->Authenticate(0x60, 4, kTransportKey)), "00");
    EXPECT_EQ(Hex(reader->Run({0x3B, 0x04})), Hex(kNotPermitted));
}

TEST_F(ValueBlocks, TransferToTheTrailerOrAnotherSectorIsRefused)
{
    EXPECT_EQ(Hex(reader->Run(Join({{0x3A, 0xC1, 0x04}, Operand(1)}))), "00");
    EXPECT_EQ(Hex(reader->Run({0x3B, 0x07})), Hex(kNotPermitted));
    ASSERT_TRUE(reader->Select());
    ASSERT_EQ(Hex(reader->Authenticate(0x60, 4, kTransportKey)), "00");
    // The first refusal ended the session, so the buffer is filled again. Otherwise the second
    // transfer would be refused for lack of a buffer and would show nothing about the sector.
    EXPECT_EQ(Hex(reader->Run(Join({{0x3A, 0xC1, 0x04}, Operand(1)}))), "00");
    EXPECT_EQ(Hex(reader->Run({0x3B, 0x08})), Hex(kNotPermitted));
}

TEST_F(ValueBlocks, HaltLosesTheBuffer)
{
    EXPECT_EQ(Hex(reader->Run(Join({{0x3A, 0xC1, 0x04}, Operand(1)}))), "00");
    reader->Run({0x34});
    // The halted card needs the wake-up code 0x52. The sector is then opened again, so the
    // transfer is refused for its missing buffer and not for missing rights.
    ASSERT_TRUE(reader->Select(0x52));
    ASSERT_EQ(Hex(reader->Authenticate(0x60, 4, kTransportKey)), "00");
    EXPECT_EQ(Hex(reader->Run({0x3B, 0x04})), Hex(kNotPermitted));
}

}  // namespace
