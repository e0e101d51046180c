// The USB packet library over the fuzz input, in place of the platform's loader. Each packet read takes one
// control byte: with its top bit set the read fails; otherwise its low seven bits give the packet's length (0 to
// 127), the next bytes of the input are the packet, and at most `count` of them land at the buffer. A used-up
// input fails every read.
#include "fuzz/fake_line.h"
#include "link/packet.h"

namespace quelt {
namespace {

int FakeWrite(const unsigned char *bytes, unsigned int count)
{
    fuzz::gLine.written.insert(fuzz::gLine.written.end(), bytes, bytes + count);
    fuzz::gLine.writeSizes.push_back(count);
    return 0;
}

int FakeRead(unsigned char *buffer, unsigned int count)
{
    fuzz::FakeLine &line = fuzz::gLine;
    if (line.position >= line.size)
        return 1;
    const std::uint8_t control = line.data[line.position++];
    if ((control & 0x80) != 0)
        return 1;
    std::size_t length = control;
    if (length > line.size - line.position)
        length = line.size - line.position;
    for (std::size_t i = 0; i < length; ++i)
        if (i < count)
            buffer[i] = line.data[line.position + i];
    line.position += length;
    return 0;
}

}  // namespace

// The library's own loader is replaced: the packet library is always there.
bool LoadPacketLibrary(PacketLibrary &library)
{
    library = {FakeWrite, FakeRead};
    return true;
}

}  // namespace quelt
