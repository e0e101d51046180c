// What a caller does with a card, through the library's exports, on whichever path MF_InitComm chose.
#pragma once

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "mifare/hex.h"
#include "quelt.h"

namespace quelt::test {

using Bytes = std::vector<std::uint8_t>;

inline std::string Hex(const unsigned char *bytes, std::size_t count)
{
    return mifare::SpacedHex(bytes, count);
}
inline std::string Hex(const Bytes &bytes)
{
    return Hex(bytes.data(), bytes.size());
}

// The reader's own statuses, as quelt-sim documents them.
constexpr int kNoCard = 0x01;
constexpr int kAuthFailed = 0x02;
constexpr int kNotPermitted = 0x03;

const unsigned char kTransportKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

inline Bytes ValueBlock(std::int32_t value, std::uint8_t address)
{
    auto raw = static_cast<std::uint32_t>(value);
    Bytes block(16);
    for (int i = 0; i < 4; ++i) {
        block[i] = block[8 + i] = static_cast<std::uint8_t>(raw >> (8 * i));
        block[4 + i] = static_cast<std::uint8_t>(~block[i]);
    }
    block[12] = block[14] = address;
    block[13] = block[15] = static_cast<std::uint8_t>(~address);
    return block;
}

inline Bytes ReadBlocks(unsigned block, unsigned count, int *status = nullptr)
{
    Bytes data(16 * count, 0xEE);
    int result = MF_Read(0, block, count, data.data());
    if (status)
        *status = result;
    EXPECT_EQ(result, 0) << "reading " << count << " blocks from " << block;
    return data;
}

// Request, anticollision and select; returns the UID.
inline Bytes SelectCard(unsigned mode = 1)
{
    unsigned char atqa[2] = {}, uid[4] = {};
    EXPECT_EQ(MF_Request(0, mode, atqa), 0);
    EXPECT_EQ(MF_Anticoll(0, uid), 0);
    EXPECT_EQ(MF_Select(0, uid), 0);
    return Bytes(uid, uid + 4);
}

inline void Authenticate(unsigned block, const Bytes &uid, const unsigned char *key = kTransportKey)
{
    ASSERT_EQ(MF_LoadKey(0, key), 0);
    ASSERT_EQ(MF_Authentication(0, 0, block, uid.data()), 0) << "key A on block " << block;
}

// A card's whole life with a caller: find it, select it, authenticate, read and write, run the value
// operations, halt it, miss it with a plain request and find it again with a wake-up.
inline void RunCardCycle()
{
    unsigned char atqa[2] = {};
    ASSERT_EQ(MF_Request(0, 1, atqa), 0);
    EXPECT_EQ(Hex(atqa, 2), "04 00");
    unsigned char uid[4] = {};
    ASSERT_EQ(MF_Anticoll(0, uid), 0);
    EXPECT_EQ(Hex(uid, 4), "DE AD BE EF");
    ASSERT_EQ(MF_Select(0, uid), 0);
    Bytes card(uid, uid + 4);
    Authenticate(4, card);

    EXPECT_EQ(Hex(ReadBlocks(4, 1)), Hex(Bytes(16, 0)));
    // Bytes a line that is not binary-clean would eat or change.
    Bytes data = {0x11, 0x13, 0x0D, 0x0A, 0x02, 0xA2, 0x00, 0xFF, 0x7F, 0x80, 0x03, 0x1B, 0x04, 0x08, 0x1C, 0x15};
    Bytes three = data;
    three.insert(three.end(), data.begin(), data.end());
    three.insert(three.end(), data.begin(), data.end());
    ASSERT_EQ(MF_Write(0, 4, 3, three.data()), 0);
    EXPECT_EQ(Hex(ReadBlocks(4, 3)), Hex(three));
    EXPECT_EQ(Hex(ReadBlocks(7, 1)), "00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF") << "key A reads as zeros";

    Bytes value = ValueBlock(100, 4);
    ASSERT_EQ(MF_Write(0, 4, 1, value.data()), 0);
    const unsigned char plus25[4] = {25, 0, 0, 0}, minus5[4] = {5, 0, 0, 0}, any[4] = {};
    EXPECT_EQ(MF_Value(0, 1, 4, plus25), 0) << "increment";
    EXPECT_EQ(MF_Transfer(0, 4), 0);
    EXPECT_EQ(Hex(ReadBlocks(4, 1)), Hex(ValueBlock(125, 4)));
    EXPECT_EQ(MF_Value(0, 0, 4, minus5), 0) << "decrement";
    EXPECT_EQ(MF_Transfer(0, 5), 0);
    EXPECT_EQ(Hex(ReadBlocks(5, 1)), Hex(ValueBlock(120, 4))) << "the transfer keeps the source's address";
    EXPECT_EQ(MF_Value(0, 2, 5, any), 0) << "restore";
    EXPECT_EQ(MF_Transfer(0, 6), 0);
    EXPECT_EQ(Hex(ReadBlocks(6, 1)), Hex(ValueBlock(120, 4)));

    EXPECT_EQ(MF_Halt(0), 0);
    EXPECT_EQ(MF_Request(0, 1, atqa), kNoCard) << "a plain request misses the halted card";
    EXPECT_EQ(MF_Request(0, 0, atqa), 0) << "a wake-up finds it";
    EXPECT_EQ(MF_Anticoll(0, uid), 0);
    EXPECT_EQ(MF_Select(0, uid), 0);
    Authenticate(4, card);
    EXPECT_EQ(Hex(ReadBlocks(5, 1)), Hex(ValueBlock(120, 4))) << "the card kept its data";
}

}  // namespace quelt::test
