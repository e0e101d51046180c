// The frame codec: layout, check byte and its verification.
#include <gtest/gtest.h>

#include "tests/support/pty_peer.h"

#include "protocol/frame.h"

using quelt::test::Bytes;
using quelt::test::Frame;
using quelt::test::Hex;

namespace {

// One row of the table: the expected frame is written out byte by byte, so the codec is compared
// with fixed bytes rather than with its own output.
struct FrameCase {
    const char *behaviour;
    std::uint8_t address;
    Bytes payload;
    Bytes frame;
};

// Byte i is i * 7 + 1 modulo 256: 0x01, 0x08, 0x0F and so on. As 7 is odd, no value repeats within
// 255 bytes, so a lost or swapped byte shows in a comparison.
Bytes Sequence(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

Bytes Concat(Bytes head, const Bytes &tail, std::uint8_t last)
{
    head.insert(head.end(), tail.begin(), tail.end());
    head.push_back(last);
    return head;
}

// The accumulator comes in seeded, so the caller can fold in the address and length before the
// payload.
std::uint8_t XorAll(std::uint8_t acc, const Bytes &bytes)
{
    for (std::uint8_t b : bytes)
        acc ^= b;
    return acc;
}

TEST(Frame, BuildsTheWorkedExamplesAndTheLimits)
{
    const Bytes longest = Sequence(255);
    // The check is the XOR of address, length and payload; the start byte 0x02 stays out of it.
    // For the halt request 0x00 ^ 0x01 ^ 0x34 = 0x35.
    const FrameCase cases[] = {
        {"halt request", 0x00, {0x34}, {0x02, 0x00, 0x01, 0x34, 0x35}},
        {"wake-up request", 0x00, {0x31, 0x52}, {0x02, 0x00, 0x02, 0x31, 0x52, 0x61}},
        {"block read of the walk-through", 0x00, {0x38, 0x04, 0x01}, {0x02, 0x00, 0x03, 0x38, 0x04, 0x01, 0x3E}},
        {"empty payload: the check equals the address", 0x5A, {}, {0x02, 0x5A, 0x00, 0x5A}},
        {"255-byte payload", 0x07, longest,
         Concat({0x02, 0x07, 0xFF}, longest, XorAll(static_cast<std::uint8_t>(0x07 ^ 0xFF), longest))},
    };
    for (const FrameCase &c : cases) {
        Bytes built = Frame(c.address, c.payload);
        EXPECT_EQ(Hex(built), Hex(c.frame)) << c.behaviour;
        EXPECT_EQ(built.size(), c.payload.size() + quelt::kFrameOverhead) << c.behaviour;
    }
}

TEST(Frame, AcceptsEitherStartByteAndAnyAddress)
{
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never end the
    // loop.
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(quelt::IsResponseStart(static_cast<std::uint8_t>(b)), b == 0x02 || b == 0xA2) << b;
    const std::uint8_t status = 0x00;
    // 0x00 ^ 0x01 ^ 0x00 gives 0x01; with address 0x33 the same sum gives 0x32.
    EXPECT_TRUE(quelt::VerifyFrame(0x00, 1, &status, 0x01));
    EXPECT_TRUE(quelt::VerifyFrame(0x33, 1, &status, 0x32)) << "a reply from another address is valid";
}

TEST(Frame, RejectsEveryFlippedBitOfTheCheck)
{
    for (std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{255}}) {
        Bytes payload = Sequence(size);
        auto length = static_cast<std::uint8_t>(size);
        std::uint8_t check = quelt::FrameCheck(0x00, length, payload.data());
        // The right check must pass first, otherwise a VerifyFrame that refuses everything would
        // satisfy the loop below.
        ASSERT_TRUE(quelt::VerifyFrame(0x00, length, payload.data(), check)) << size;
        for (int bit = 0; bit < 8; ++bit)
            EXPECT_FALSE(
                quelt::VerifyFrame(0x00, length, payload.data(), static_cast<std::uint8_t>(check ^ (1 << bit))))
                << "payload of " << size << " bytes, check bit " << bit;
    }
}

}  // namespace
