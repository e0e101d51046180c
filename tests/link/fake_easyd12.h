// A scripted USB packet library for byte-exact tests of the USB exchange. It carries the packet library's real
// name and functions, so the library under test loads it as it would the real one.
#pragma once

#include <cstdint>

extern "C" {
// Forgets every scripted read and recorded write.
void FakePackets_Reset(void);
// The next packet read returns `result`; on 0 it places `size` bytes (then the rest of the count as 0xEE).
void FakePackets_QueueRead(int result, const std::uint8_t *bytes, unsigned size);
// The next packet read reports success and places only these `size` bytes, nothing after them.
void FakePackets_QueueShortRead(const std::uint8_t *bytes, unsigned size);
unsigned FakePackets_WriteCount(void);
// The bytes of write `index`, their count through `size`.
const std::uint8_t *FakePackets_Written(unsigned index, unsigned *size);
unsigned FakePackets_ReadCount(void);
// The count asked for by read `index` and where it landed, as an offset from the first read's buffer.
unsigned FakePackets_ReadCountAsked(unsigned index);
long FakePackets_ReadOffset(unsigned index);
}
