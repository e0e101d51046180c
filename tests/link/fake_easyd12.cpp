/*
 * Plays back a queue of scripted packet reads and records each write and read, so a test can check
 * both directions of an exchange byte by byte. A test resets the state, queues its reads, runs the
 * library and then asks for the records by index. An index must be below the matching count, since
 * it is not checked.
 */
#include "tests/link/fake_easyd12.h"

#include <deque>
#include <vector>

namespace {

struct ScriptedRead {
    int result;
    std::vector<std::uint8_t> bytes;
    bool fillCount;  // fill the rest of the count, as a packet library may
};

struct ReadMade {
    unsigned count;
    const unsigned char *buffer;
};

std::deque<ScriptedRead> gScript;
std::vector<std::vector<std::uint8_t>> gWrites;
std::vector<ReadMade> gReads;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int EASYD12_WritePacket(const unsigned char *data, unsigned count)
{
    gWrites.emplace_back(data, data + count);
    return 0;
}

__attribute__((visibility("default"))) int EASYD12_ReadPacket(unsigned char *buffer, unsigned count)
{
    gReads.push_back({count, buffer});
    if (gScript.empty())
        return 1;  // nothing more from the reader: a time-out
    ScriptedRead next = gScript.front();
    gScript.pop_front();
    // A failing read is used up and recorded like the others but leaves the buffer untouched.
    if (next.result != 0)
        return next.result;
    // Fill the whole count, as a packet library may: the exchange's area must hold it.
    unsigned size = next.fillCount ? count : static_cast<unsigned>(next.bytes.size());
    // With a count of 8 and 3 scripted bytes, a full read adds five 0xEE and a short one leaves
    // those five places alone; scripted bytes beyond the count are dropped.
    for (unsigned i = 0; i < size && i < count; ++i)
        buffer[i] = i < next.bytes.size() ? next.bytes[i] : 0xEE;
    return 0;
}

void FakePackets_Reset(void)
{
    gScript.clear();
    gWrites.clear();
    gReads.clear();
}

void FakePackets_QueueRead(int result, const std::uint8_t *bytes, unsigned size)
{
    gScript.push_back({result, std::vector<std::uint8_t>(bytes, bytes + size), true});
}

void FakePackets_QueueShortRead(const std::uint8_t *bytes, unsigned size)
{
    gScript.push_back({0, std::vector<std::uint8_t>(bytes, bytes + size), false});
}

unsigned FakePackets_WriteCount(void)
{
    return static_cast<unsigned>(gWrites.size());
}

const std::uint8_t *FakePackets_Written(unsigned index, unsigned *size)
{
    *size = static_cast<unsigned>(gWrites[index].size());
    return gWrites[index].data();
}

unsigned FakePackets_ReadCount(void)
{
    return static_cast<unsigned>(gReads.size());
}
unsigned FakePackets_ReadCountAsked(unsigned index)
{
    return gReads[index].count;
}
long FakePackets_ReadOffset(unsigned index)
{
    // The difference has a meaning only while the reads since the last reset went into one buffer.
    return static_cast<long>(gReads[index].buffer - gReads[0].buffer);
}
}
