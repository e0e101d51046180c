// The access conditions as `acl decode` reads them, held against what the emulated card enforces: every data
// condition under every trailer condition, every operation and trailer field, with key A and with key B. And the
// bit coding itself: every combination round-trips, every single flipped bit is caught in its own group.
#include <gtest/gtest.h>

#include "mifare/access_conditions.h"
#include "mifare/card_image.h"
#include "mifare/hex.h"
#include "mifare/value_block.h"
#include "tests/sim/sim_harness.h"

using namespace quelt::mifare;
using namespace quelt::sim::test;

namespace {

const Bytes kKeyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const Bytes kKeyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};

std::string Bits(std::uint8_t condition)
{
    return {static_cast<char>('0' + (condition >> 2 & 1)), static_cast<char>('0' + (condition >> 1 & 1)),
            static_cast<char>('0' + (condition & 1))};
}

// Sector 1 with `data` on all three data groups and `trailer` on its trailer; blocks 4 and 5 value blocks.
CardImage CardWith(std::uint8_t data, std::uint8_t trailer)
{
    CardImage card = MakeBlankCard(CardKind::Classic1K, kUid4);
    std::array<std::uint8_t, 3> access = EncodeAccessBits({data, data, data, trailer});
    Block &t = card.blocks[7];
    std::copy(kKeyA.begin(), kKeyA.end(), t.begin());
    std::copy(access.begin(), access.end(), t.begin() + kTrailerAccess);
    t[kTrailerGeneralPurpose] = 0x69;
    std::copy(kKeyB.begin(), kKeyB.end(), t.begin() + kTrailerKeyB);
    card.blocks[4] = EncodeValueBlock(100, 4);
    card.blocks[5] = EncodeValueBlock(7, 5);
    return card;
}

struct Operation {
    DataOperation right;
    Bytes payload;
    Bytes setup;  // run first in the same session where the operation needs a transfer buffer
};

const Operation kOperations[] = {
    {DataOperation::Read, {0x38, 0x04, 0x01}, {}},
    {DataOperation::Write, Join({{0x39, 0x04, 0x01}, BlockBytes(EncodeValueBlock(1, 4))}), {}},
    {DataOperation::Increment, {0x3A, 0xC1, 0x04, 0x01, 0x00, 0x00, 0x00}, {}},
    {DataOperation::Decrement, {0x3A, 0xC0, 0x04, 0x01, 0x00, 0x00, 0x00}, {}},
    {DataOperation::Decrement, {0x3A, 0xC2, 0x04, 0x00, 0x00, 0x00, 0x00}, {}},            // restore
    {DataOperation::Decrement, {0x3B, 0x04}, {0x3A, 0xC2, 0x05, 0x00, 0x00, 0x00, 0x00}},  // transfer
};

std::uint8_t KeyCode(KeyType key)
{
    return key == KeyType::A ? 0x60 : 0x61;
}

// A card with the conditions, selected and authenticated on sector 1 with `key`.
Harness Open(const CardImage &card, KeyType key)
{
    Harness reader(card);
    EXPECT_TRUE(reader.Select());
    EXPECT_EQ(Hex(reader.Authenticate(KeyCode(key), 4, key == KeyType::A ? kKeyA : kKeyB)), "00");
    return reader;
}

TEST(AccessConditions, DecodedDataRightsAreWhatTheCardGrantsUnderEveryTrailer)
{
    for (std::uint8_t data = 0; data < 8; ++data) {
        for (std::uint8_t trailer = 0; trailer < 8; ++trailer) {
            CardImage card = CardWith(data, trailer);
            AccessConditions decoded = DecodeAccessBits(&card.blocks[7][kTrailerAccess]);
            for (KeyType key : {KeyType::A, KeyType::B}) {
                for (const Operation &operation : kOperations) {
                    Harness reader = Open(card, key);
                    if (!operation.setup.empty() && Hex(reader.Run(operation.setup)) != "00")
                        continue;  // no right to fill the transfer buffer: covered by restore itself
                    bool granted = reader.Run(operation.payload).at(0) == 0;
                    EXPECT_EQ(Holds(DataHolders(decoded, 0, operation.right), key), granted)
                        << "data " << Bits(data) << ", trailer " << Bits(trailer) << ", key "
                        << (key == KeyType::A ? 'A' : 'B') << ", payload " << Hex(operation.payload);
                }
            }
        }
    }
}

TEST(AccessConditions, DecodedTrailerRightsAreWhatTheCardGrants)
{
    for (std::uint8_t trailer = 0; trailer < 8; ++trailer) {
        CardImage card = CardWith(0, trailer);
        for (KeyType key : {KeyType::A, KeyType::B}) {
            std::string context = "trailer " + Bits(trailer) + ", key " + (key == KeyType::A ? "A" : "B");
            Bytes shown = Open(card, key).Run({0x38, 0x07, 0x01});
            for (const TrailerFieldPlace &field : kTrailerFields) {
                bool readable = Holds(TrailerReadHolders(trailer, field.field), key);
                bool visible = shown.size() == 17 && std::equal(shown.begin() + 1 + field.offset,
                                                                shown.begin() + 1 + field.offset + field.size,
                                                                card.blocks[7].begin() + field.offset);
                EXPECT_EQ(readable, visible) << context << ", read of field at " << field.offset;

                // A write that changes this field alone (the general-purpose byte for the access bits, so the
                // sector stays valid); only a key that may write the field changes it.
                Harness reader = Open(card, key);
                Block written = card.blocks[7];
                std::size_t changed =
                    field.field == TrailerField::AccessBits ? kTrailerGeneralPurpose : field.offset;
                written[changed] ^= 0x5A;
                reader.Run(Join({{0x39, 0x07, 0x01}, BlockBytes(written)}));
                bool writable = Holds(TrailerWriteHolders(trailer, field.field), key);
                EXPECT_EQ(writable, reader.image().blocks[7][changed] == written[changed])
                    << context << ", write of field at " << field.offset;
            }
        }
    }
}

TEST(AccessConditions, OnlyTrailersThatLeaveTheAccessBitsWritableAreSafe)
{
    for (std::uint8_t trailer = 0; trailer < 8; ++trailer) {
        std::array<std::uint8_t, 3> bits = EncodeAccessBits({0, 0, 0, trailer});
        bool writable = TrailerWriteHolders(trailer, TrailerField::AccessBits) != Holders::Never;
        bool expected = trailer == 1 || trailer == 3 || trailer == 5;  // 001 (key A), 011 and 101 (key B)
        EXPECT_EQ(writable, expected) << Bits(trailer);
        EXPECT_EQ(CheckAccessBits(bits.data()), expected ? TrailerVerdict::Safe : TrailerVerdict::Frozen)
            << Bits(trailer);
    }
}

TEST(AccessConditions, EveryCombinationRoundTripsAndEveryFlippedBitIsCaughtInItsGroup)
{
    for (unsigned all = 0; all < 4096; ++all) {
        std::array<std::uint8_t, 4> condition = {
            static_cast<std::uint8_t>(all & 7), static_cast<std::uint8_t>(all >> 3 & 7),
            static_cast<std::uint8_t>(all >> 6 & 7), static_cast<std::uint8_t>(all >> 9 & 7)};
        std::array<std::uint8_t, 3> bits = EncodeAccessBits(condition);
        AccessConditions decoded = DecodeAccessBits(bits.data());
        ASSERT_TRUE(decoded.valid());
        ASSERT_EQ(decoded.condition, condition);
        for (unsigned bit = 0; bit < 24; ++bit) {
            std::array<std::uint8_t, 3> flipped = bits;
            flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            ASSERT_EQ(DecodeAccessBits(flipped.data()).contradicted, 1u << (bit % 4)) << "bit " << bit;
            ASSERT_EQ(CheckAccessBits(flipped.data()), TrailerVerdict::Contradicting);
        }
    }
}

// What each key may write of the trailer under each condition, as the conditions' table gives it, with key B
// opening nothing where it can be read (000, 010, 001): "a" key A, "c" the access bits, "b" key B.
struct TrailerWriteRow {
    std::uint8_t condition;
    const char *keyA, *keyB;
};
const TrailerWriteRow kTrailerWrites[] = {
    {0, "ab", ""}, {1, "acb", ""}, {2, "", ""}, {3, "", "acb"},
    {4, "", "ab"}, {5, "", "c"},   {6, "", ""}, {7, "", ""},
};

TrailerFields FieldsOf(const char *letters)
{
    TrailerFields fields = 0;
    for (const char *letter = letters; *letter; ++letter)
        fields |= FieldBit(*letter == 'a'   ? TrailerField::KeyA
                           : *letter == 'c' ? TrailerField::AccessBits
                                            : TrailerField::KeyB);
    return fields;
}

// The trailer of CardWith's sector 1 with the fields in `changed` given new bytes: new keys, and new access bits
// (data groups 100) that keep the trailer's own condition.
Block Changed(const Block &trailer, std::uint8_t condition, TrailerFields changed)
{
    Block wanted = trailer;
    if (changed & FieldBit(TrailerField::KeyA))
        std::fill_n(wanted.begin() + kTrailerKeyA, kKeySize, 0x1A);
    if (changed & FieldBit(TrailerField::AccessBits)) {
        std::array<std::uint8_t, 3> bits = EncodeAccessBits({4, 4, 4, condition});
        std::copy(bits.begin(), bits.end(), wanted.begin() + kTrailerAccess);
        wanted[kTrailerGeneralPurpose] = 0x42;
    }
    if (changed & FieldBit(TrailerField::KeyB))
        std::fill_n(wanted.begin() + kTrailerKeyB, kKeySize, 0x1B);
    return wanted;
}

// Every condition, both keys, every set of fields changed: the fields refused are the changed ones the key may
// not write, and they are exactly the fields the card leaves as they were when the write is sent anyway.
TEST(TrailerWrites, AWriteIsRefusedExactlyForTheChangedFieldsTheCardWouldKeep)
{
    for (const TrailerWriteRow &row : kTrailerWrites) {
        CardImage card = CardWith(0, row.condition);
        const Block &trailer = card.blocks[7];
        for (KeyType key : {KeyType::A, KeyType::B}) {
            TrailerFields writable = FieldsOf(key == KeyType::A ? row.keyA : row.keyB);
            ASSERT_EQ(TrailerFieldsWritable(row.condition, key), writable) << Bits(row.condition);
            for (TrailerFields changed = 0; changed <= kAllTrailerFields; ++changed) {
                std::string context = "condition " + Bits(row.condition) + ", key " +
                                      (key == KeyType::A ? "A" : "B") + ", changed " + TrailerFieldNames(changed);
                Block wanted = Changed(trailer, row.condition, changed);
                // The writer knows every field here: the key A and B it was given, the bits it read.
                KnownTrailer known{trailer, kAllTrailerFields};
                TrailerFields refused = TrailerWriteRefused(known, wanted, key);
                EXPECT_EQ(refused, changed & ~writable) << context;

                Harness reader = Open(card, key);
                reader.Run(Join({{0x39, 0x07, 0x01}, BlockBytes(wanted)}));
                TrailerFields kept = TrailerFieldsDiffering(reader.image().blocks[7], wanted, kAllTrailerFields);
                EXPECT_EQ(kept, refused) << context << ": the card kept " << TrailerFieldNames(kept);
            }
        }
    }
}

// What the writer cannot see counts as changed: key A, which no read shows, unless it is the key that
// authenticated or one learnt otherwise; key B where the access bits hide it.
TEST(TrailerWrites, AFieldTheCardHidesCountsAsChangedUntilItsKeyIsKnown)
{
    CardImage card = CardWith(0, 5);  // 101: key B writes the access bits only, every key is hidden
    Key keyA, keyB;
    std::copy(kKeyA.begin(), kKeyA.end(), keyA.begin());
    std::copy(kKeyB.begin(), kKeyB.end(), keyB.begin());
    Bytes shown = Open(card, KeyType::B).Run({0x38, 0x07, 0x01});
    ASSERT_EQ(shown.size(), 17u);
    Block read;
    std::copy(shown.begin() + 1, shown.end(), read.begin());

    KnownTrailer known = KnownTrailer::SeenWith(read, KeyType::B, keyB);
    EXPECT_EQ(known.known, FieldBit(TrailerField::AccessBits) | FieldBit(TrailerField::KeyB));
    // New access bits 001 with the keys as they are: key A is not known, so the write may change it.
    Block wanted = card.blocks[7];
    std::array<std::uint8_t, 3> bits = EncodeAccessBits({0, 0, 0, 1});
    std::copy(bits.begin(), bits.end(), wanted.begin() + kTrailerAccess);
    EXPECT_EQ(TrailerWriteRefused(known, wanted, KeyType::B), FieldBit(TrailerField::KeyA));
    known.Learn(KeyType::A, keyA);
    EXPECT_EQ(TrailerWriteRefused(known, wanted, KeyType::B), 0);

    // The reported case: new keys A and B with bits 001, written with key B.
    std::fill_n(wanted.begin(), kKeySize, 0x1A);
    std::fill_n(wanted.begin() + kTrailerKeyB, kKeySize, 0x1B);
    TrailerFields refused = TrailerWriteRefused(known, wanted, KeyType::B);
    EXPECT_EQ(refused, FieldBit(TrailerField::KeyA) | FieldBit(TrailerField::KeyB));
    EXPECT_EQ(
        TrailerRefusal(5, KeyType::B, refused),
        "key B may not write key A and key B under trailer condition 101 (key B writes the access bits only)");

    // Bits that contradict themselves on the card: it writes nothing.
    KnownTrailer broken{card.blocks[7], kAllTrailerFields};
    broken.bytes[kTrailerAccess] ^= 0x01;
    EXPECT_EQ(TrailerWriteRefused(broken, broken.bytes, KeyType::A), 0) << "nothing changed";
    Block other = broken.bytes;
    other[kTrailerGeneralPurpose] ^= 0xFF;
    EXPECT_EQ(TrailerWriteRefused(broken, other, KeyType::A), FieldBit(TrailerField::AccessBits));
}

TEST(TrailerWrites, TheReadBackUsesAKeyThatStillOpensTheSectorAndComparesWhatItMayRead)
{
    struct Case {
        std::uint8_t before, after;
        KeyType key;
        KeyType reader;
        bool sameKey;
        const char *readable;
    };
    const Case cases[] = {
        {1, 1, KeyType::A, KeyType::A, true, "cb"},  // transport: key A sees the bits and key B
        {3, 5, KeyType::B, KeyType::B, true, "c"},
        {3, 1, KeyType::B, KeyType::A, false, "cb"},  // key B can now be read: it opens nothing, key A reads back
        {1, 3, KeyType::A, KeyType::A, true, "c"},
    };
    for (const Case &each : cases) {
        Block wanted = CardWith(0, each.before).blocks[7];
        std::array<std::uint8_t, 3> bits = EncodeAccessBits({0, 0, 0, each.after});
        std::copy(bits.begin(), bits.end(), wanted.begin() + kTrailerAccess);
        TrailerReadBack plan = PlanTrailerReadBack(wanted, each.key);
        std::string context = Bits(each.before) + " to " + Bits(each.after);
        EXPECT_EQ(plan.key, each.reader) << context;
        EXPECT_EQ(plan.sameKey, each.sameKey) << context;
        EXPECT_EQ(plan.readable, FieldsOf(each.readable)) << context;
    }
    Block contradicting{};
    EXPECT_EQ(PlanTrailerReadBack(contradicting, KeyType::A).readable, 0) << "nothing can be read back";
}

TEST(AccessConditions, KnownBytesAndPresets)
{
    struct Case {
        const char *bytes;
        std::array<std::uint8_t, 4> condition;
    };
    const Case cases[] = {
        {"FF0780", {0, 0, 0, 1}},  // transport
        {"7F0788", {0, 0, 0, 3}},
        {"787788", {4, 4, 4, 3}},  // key A reads, key B writes
        {"08778F", {6, 6, 6, 3}},  // value blocks
    };
    for (const Case &c : cases) {
        std::array<std::uint8_t, 3> bits = EncodeAccessBits(c.condition);
        Bytes expected;
        ASSERT_TRUE(ParseHex(c.bytes, expected));
        EXPECT_EQ(Hex(Bytes(bits.begin(), bits.end())), Hex(expected)) << c.bytes;
        EXPECT_EQ(DecodeAccessBits(expected.data()).condition, c.condition) << c.bytes;
    }
    for (const AccessPreset &preset : AccessPresets()) {
        std::array<std::uint8_t, 3> bits = EncodeAccessBits(preset.condition);
        EXPECT_EQ(CheckAccessBits(bits.data()), TrailerVerdict::Safe) << preset.name;
        EXPECT_EQ(FindAccessPreset(preset.name), &preset);
    }
    EXPECT_EQ(FindAccessPreset("locked"), nullptr);
}

}  // namespace
