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
