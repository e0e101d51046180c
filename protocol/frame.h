// The frame layout shared by both directions of the reader link, and its XOR check. Pure data handling: the
// library uses it to build requests and verify replies, the emulator to parse requests and build replies.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelt {

constexpr std::uint8_t FRAME_STX = 0x02;
constexpr std::uint8_t RESPONSE_STX_ALT = 0xA2;  // some readers start their replies with this byte instead

constexpr std::size_t kMaxPayload = 255;   // the length field is one byte
constexpr std::size_t kFrameOverhead = 4;  // start, address, length, check
constexpr std::size_t kMaxFrame = kMaxPayload + kFrameOverhead;

// Folds `count` bytes into a running XOR check.
inline std::uint8_t FoldCheck(std::uint8_t acc, const std::uint8_t *bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        acc ^= bytes[i];
    return acc;
}

// The check byte of a frame: address XOR length XOR every payload byte. The start byte is outside it.
inline std::uint8_t FrameCheck(std::uint8_t address, std::uint8_t length, const std::uint8_t *payload)
{
    return FoldCheck(static_cast<std::uint8_t>(address ^ length), payload, length);
}

// Writes start, address, length, payload and check into `frame` (room for length + 4 bytes); returns the
// frame's size. Requests use FRAME_STX; the emulator may answer with RESPONSE_STX_ALT.
inline std::size_t BuildFrame(std::uint8_t start, std::uint8_t address, const std::uint8_t *payload,
                              std::uint8_t length, std::uint8_t *frame)
{
    frame[0] = start;
    frame[1] = address;
    frame[2] = length;
    for (std::size_t i = 0; i < length; ++i)
        frame[3 + i] = payload[i];
    frame[3 + length] = FrameCheck(address, length, payload);
    return length + kFrameOverhead;
}

inline bool IsResponseStart(std::uint8_t byte)
{
    return byte == FRAME_STX || byte == RESPONSE_STX_ALT;
}

// A reply is valid when address, length, payload and the received check byte fold to zero.
inline bool VerifyFrame(std::uint8_t address, std::uint8_t length, const std::uint8_t *payload, std::uint8_t check)
{
    return FrameCheck(address, length, payload) == check;
}

}  // namespace quelt
