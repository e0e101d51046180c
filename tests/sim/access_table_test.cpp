// The access conditions as a table: every condition of a data group and of the trailer, every operation, key A
// and key B, each tried on a fresh card and compared with the card's rules.
#include <gtest/gtest.h>
#include <memory>

#include "mifare/access_conditions.h"
#include "sim/card.h"
#include "tests/sim/sim_harness.h"

using namespace quelt::sim;
using namespace quelt::sim::test;

namespace {

// Sector 1 of a new card image gets chosen access conditions, a Harness selects the card and
// authenticates with key A or B, and a raw command payload is run against it. Tables of strings
// say which keys hold each right, and the tests turn a row into the expected status, reply bytes
// or stored block. Selecting comes before authenticating, and authenticating before the command.
// Since a refusal ends the session and writes change the card, the table loops build a new Harness
// for each attempt.
const Bytes kKeyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const Bytes kKeyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
constexpr std::uint8_t kGeneralPurpose = 0x69;

// Reads three characters, each '0' or '1', as a binary number with the first as the highest bit:
// "011" gives 0 + 2 + 1 = 3 and "100" gives 4. Other characters are not checked for.
std::uint8_t Condition(const char *bits)
{
    return static_cast<std::uint8_t>((bits[0] - '0') << 2 | (bits[1] - '0') << 1 | (bits[2] - '0'));
}

// Looks for the key's letter in a table cell, so "AB" grants both keys and "" neither. Code 0x60
// stands for key A; any other value is taken as key B.
bool Grants(const char *who, std::uint8_t keyCode)
{
    return std::string(who).find(keyCode == 0x60 ? 'A' : 'B') != std::string::npos;
}

// Sector 1 (blocks 4 to 7) with the given conditions, keys A and B as above, blocks 4 and 5 value blocks.
CardImage CardWithSector1(std::uint8_t group0, std::uint8_t trailer)
{
    CardImage card = MakeBlankCard(CardKind::Classic1K, kUid4);
    // Only group 0 (block 4) and the trailer vary. Groups 1 and 2 keep condition 0, so block 5
    // stays open for the set-up of the transfer attempt.
    std::array<std::uint8_t, 3> access = EncodeAccessBits({group0, 0, 0, trailer});
    // Block 7 is the trailer of sector 1: key A in bytes 0 to 5, access bits in 6 to 8, the
    // general-purpose byte in 9 and key B in 10 to 15.
    Block &t = card.blocks[7];
    std::copy(kKeyA.begin(), kKeyA.end(), t.begin());
    std::copy(access.begin(), access.end(), t.begin() + 6);
    t[9] = kGeneralPurpose;
    std::copy(kKeyB.begin(), kKeyB.end(), t.begin() + 10);
    // Increment, decrement and restore need a valid value block, or they would fail on its format
    // before showing anything about rights.
    card.blocks[4] = EncodeValueBlock(100, 4);
    card.blocks[5] = EncodeValueBlock(7, 5);
    return card;
}

struct DataRow {
    const char *condition;
    const char *read, *write, *increment, *decrement;  // the keys that may: "AB", "A", "B" or "" for never
};

// In row "110", for example, both keys may read and decrement, but only key B may write or
// increment.
const DataRow kDataRows[] = {
    {"000", "AB", "AB", "AB", "AB"}, {"010", "AB", "", "", ""},   {"100", "AB", "B", "", ""},
    {"110", "AB", "B", "B", "AB"},   {"001", "AB", "", "", "AB"}, {"011", "B", "B", "", ""},
    {"101", "B", "", "", ""},        {"111", "", "", "", ""},
};

struct Attempt {
    const char *operation;
    // A pointer to member that picks the DataRow column holding the right this operation needs.
    const char *DataRow::*right;
    Bytes payload;
    Bytes setup;  // run first, in the same session, when the operation needs a transfer buffer
};

// Restore and transfer share the decrement column, as the card has one condition for the three.
// The transfer's set-up restores from block 5, whose condition is open, so that the row under test
// decides only the transfer into block 4.
const Attempt kAttempts[] = {
    {"read", &DataRow::read, {0x38, 0x04, 0x01}, {}},
    {"write", &DataRow::write, Join({{0x39, 0x04, 0x01}, BlockBytes(EncodeValueBlock(1, 4))}), {}},
    {"increment", &DataRow::increment, {0x3A, 0xC1, 0x04, 0x01, 0x00, 0x00, 0x00}, {}},
    {"decrement", &DataRow::decrement, {0x3A, 0xC0, 0x04, 0x01, 0x00, 0x00, 0x00}, {}},
    {"restore", &DataRow::decrement, {0x3A, 0xC2, 0x04, 0x00, 0x00, 0x00, 0x00}, {}},
    {"transfer", &DataRow::decrement, {0x3B, 0x04}, {0x3A, 0xC2, 0x05, 0x00, 0x00, 0x00, 0x00}},
};

// Runs 8 conditions with 2 keys and 6 operations, 96 attempts in all.
TEST(AccessTable, DataBlockOperationsFollowTheConditionOfTheirGroup)
{
    for (const DataRow &row : kDataRows) {
        for (std::uint8_t keyCode : {0x60, 0x61}) {
            for (const Attempt &attempt : kAttempts) {
                // Trailer condition 011 keeps key B unreadable, so key B counts as a key.
                Harness reader(CardWithSector1(Condition(row.condition), Condition("011")));
                ASSERT_TRUE(reader.Select());
                ASSERT_EQ(Hex(reader.Authenticate(keyCode, 4, keyCode == 0x60 ? kKeyA : kKeyB)), "00");
                if (!attempt.setup.empty()) {
                    ASSERT_EQ(Hex(reader.Run(attempt.setup)), "00");
                }
                // The member pointer applies to row: the expression reads as row.*(attempt.right).
                bool allowed = Grants(row.*attempt.right, keyCode);
                Bytes reply = reader.Run(attempt.payload);
                // Only the status byte is compared, because a permitted read also returns 16 bytes
                // of data.
                EXPECT_EQ(Hex({reply[0]}), allowed ? "00" : "03")
                    << attempt.operation << " of a block with condition " << row.condition << " by key "
                    << (keyCode == 0x60 ? 'A' : 'B');
            }
        }
    }
}

struct TrailerRow {
    const char *condition;
    const char *readKeyA, *writeKeyA, *readAccess, *writeAccess, *readKeyB, *writeKeyB;
};

// In row "100", for example, both keys may read the access bits, but only key B may replace key A
// or key B. The access columns also cover the general-purpose byte.
const TrailerRow kTrailerRows[] = {
    {"000", "", "A", "A", "", "A", "A"},  {"010", "", "", "A", "", "A", ""},
    {"100", "", "B", "AB", "", "", "B"},  {"110", "", "", "AB", "", "", ""},
    {"001", "", "A", "A", "A", "A", "A"}, {"011", "", "B", "AB", "B", "", "B"},
    {"101", "", "", "AB", "B", "", ""},   {"111", "", "", "AB", "", "", ""},
};

// True for conditions 000, 010 and 001. Key B's bytes then count as data: the key still
// authenticates but gets no rights from it.
bool KeyBReadable(const TrailerRow &row)
{
    return std::string(row.readKeyB) == "A";
}

std::string Context(const TrailerRow &row, std::uint8_t keyCode)
{
    return std::string("condition ") + row.condition + ", key " + (keyCode == 0x60 ? "A" : "B");
}

// A reader whose card has the row's trailer condition in sector 1, authenticated there with the key.
std::unique_ptr<Harness> OpenTrailerSector(const CardImage &card, std::uint8_t keyCode)
{
    auto reader = std::make_unique<Harness>(card);
    EXPECT_TRUE(reader->Select());
    // A function that returns a value can use only EXPECT here, since ASSERT needs a void return.
    // A failed step is therefore recorded and the caller carries on.
    EXPECT_EQ(Hex(reader->Authenticate(keyCode, 7, keyCode == 0x60 ? kKeyA : kKeyB)), "00");
    return reader;
}

TEST(AccessTable, TrailerReadsShowOnlyTheFieldsTheKeyMayRead)
{
    for (const TrailerRow &row : kTrailerRows) {
        for (std::uint8_t keyCode : {0x60, 0x61}) {
            CardImage card = CardWithSector1(0, Condition(row.condition));
            // The temporary Harness lives until the end of this statement, long enough for the
            // read.
            Bytes reply = OpenTrailerSector(card, keyCode)->Run({0x38, 0x07, 0x01});
            std::string context = Context(row, keyCode);
            if (keyCode == 0x61 && KeyBReadable(row)) {
                EXPECT_EQ(Hex(reply), "03") << context << ": key B that can be read opens nothing";
                continue;
            }
            // The expected block starts from the full trailer and then loses what this key may not
            // read. With condition 100 and key A, only bytes 6 to 9 keep their contents.
            Bytes expected = BlockBytes(card.blocks[7]);
            std::fill_n(expected.begin(), 6, 0);  // key A reads as zeros always
            if (!Grants(row.readAccess, keyCode))
                std::fill_n(expected.begin() + 6, 4, 0);
            if (!Grants(row.readKeyB, keyCode))
                std::fill_n(expected.begin() + 10, 6, 0);
            EXPECT_EQ(Hex(reply), Hex(Join({{0x00}, expected}))) << context;
        }
    }
}

// A trailer write is accepted if the key may change at least one field, and the other fields keep
// their old contents. With condition 101, key B changes only the access part; key A can change
// nothing and gets 03.
TEST(AccessTable, TrailerWritesChangeOnlyTheFieldsTheKeyMayWrite)
{
    for (const TrailerRow &row : kTrailerRows) {
        for (std::uint8_t keyCode : {0x60, 0x61}) {
            CardImage card = CardWithSector1(0, Condition(row.condition));
            std::unique_ptr<Harness> reader = OpenTrailerSector(card, keyCode);
            // New keys and a new general-purpose byte; the access bits themselves stay, so the sector stays valid.
            Block written = card.blocks[7];
            // The fill values differ from each other and from the old keys, so a field that was
            // wrongly written or swapped shows up.
            std::fill_n(written.begin(), 6, 0x1A);
            written[9] = 0x42;
            std::fill_n(written.begin() + 10, 6, 0x1B);
            Bytes reply = reader->Run(Join({{0x39, 0x07, 0x01}, BlockBytes(written)}));

            std::string context = Context(row, keyCode);
            bool usable = keyCode == 0x60 || !KeyBReadable(row);
            bool keyA = usable && Grants(row.writeKeyA, keyCode);
            bool access = usable && Grants(row.writeAccess, keyCode);
            bool keyB = usable && Grants(row.writeKeyB, keyCode);
            Block expected = card.blocks[7];
            if (keyA)
                std::copy_n(written.begin(), 6, expected.begin());
            // Byte 9 is enough to show an access write, as bytes 6 to 8 are written back
            // unchanged.
            if (access)
                expected[9] = written[9];
            if (keyB)
                std::copy_n(written.begin() + 10, 6, expected.begin() + 10);
            EXPECT_EQ(Hex(reply), keyA || access || keyB ? "00" : "03") << context;
            // Also checked after a refusal, when the stored trailer must equal the one before the
            // write.
            EXPECT_EQ(Hex(BlockBytes(reader->image().blocks[7])), Hex(BlockBytes(expected))) << context;
        }
    }
}

TEST(AccessTable, KeyBThatCanBeReadAuthenticatesButOpensNoDataBlock)
{
    // These are the three conditions under which key A can read key B.
    for (const char *condition : {"000", "010", "001"}) {
        Harness reader(CardWithSector1(0, Condition(condition)));
        ASSERT_TRUE(reader.Select());
        ASSERT_EQ(Hex(reader.Authenticate(0x61, 4, kKeyB)), "00") << condition;
        // Group 0 has condition 0, which would let either key read, so the refusal comes from key
        // B being readable.
        EXPECT_EQ(Hex(reader.Run({0x38, 0x04, 0x01})), "03") << condition;
    }
}

TEST(AccessTable, ASectorWhoseInvertedBitsDisagreeRefusesEverything)
{
    CardImage card = CardWithSector1(0, Condition("001"));
    card.blocks[7][6] ^= 0x01;  // ~C1 of group 0 now equals C1
    // Makes sure the flipped bit really makes the access bits invalid before the card's behaviour
    // is judged.
    ASSERT_FALSE(DecodeAccessBits(&card.blocks[7][6]).valid());
    Harness reader(card);
    ASSERT_TRUE(reader.Select());
    // Authentication still succeeds; the invalid bits take effect at the read.
    ASSERT_EQ(Hex(reader.Authenticate(0x60, 4, kKeyA)), "00");
    EXPECT_EQ(Hex(reader.Run({0x38, 0x04, 0x01})), "03");
}

TEST(AccessTable, TransportAccessBitsDecodeAsOpenDataAndKeyATrailer)
{
    const std::uint8_t transport[3] = {0xFF, 0x07, 0x80};
    AccessConditions access = DecodeAccessBits(transport);
    EXPECT_TRUE(access.valid());
    EXPECT_EQ(access.condition[0], 0);
    EXPECT_EQ(access.condition[1], 0);
    EXPECT_EQ(access.condition[2], 0);
    // Index 3 is the trailer, and 1 is the condition written "001" in the tables above.
    EXPECT_EQ(access.condition[3], 1);
    EXPECT_EQ(Hex(Bytes{EncodeAccessBits({0, 0, 0, 1})[0], EncodeAccessBits({0, 0, 0, 1})[1],
                        EncodeAccessBits({0, 0, 0, 1})[2]}),
              "FF 07 80");
}

}  // namespace
