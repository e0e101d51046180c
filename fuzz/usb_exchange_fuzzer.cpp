// The USB exchange fed arbitrary packets (and failed packet reads), through every kind of call, checked
// against a plain reading of the packet rules: up to three header reads, no hunting, the payload in 64-byte
// reads at offsets 0, 64, 128 and 192 of the receive area, the check byte as a read of its own. The frame
// goes out whole, in pieces of at most 64 bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/command_oracle.h"
#include "fuzz/fake_line.h"
#include "quelt.h"

using namespace quelt::fuzz;

namespace {

// The receive area as the packets leave it: cleared once the frame is out, so that a short packet leaves
// zeros, never the request or stale bytes; each packet read lands at its offset.
struct Area {
    std::uint8_t bytes[259] = {};
};

struct PacketSource {
    const std::uint8_t *line;
    std::size_t size;
    std::size_t position = 0;

    // As the fake packet library reads: a control byte, then the packet.
    bool Read(Area &area, std::size_t offset, std::size_t count)
    {
        if (position >= size)
            return false;
        const std::uint8_t control = line[position++];
        if ((control & 0x80) != 0)
            return false;
        std::size_t length = control;
        if (length > size - position)
            length = size - position;
        for (std::size_t k = 0; k < length && k < count; ++k)
            area.bytes[offset + k] = line[position + k];
        position += length;
        return true;
    }
};

ReferenceReply UsbReference(const std::uint8_t *line, std::size_t size, const std::vector<std::uint8_t> &)
{
    Area area;
    PacketSource packets{line, size};
    bool header = false;
    for (int attempt = 0; attempt < 3 && !header; ++attempt)
        header = packets.Read(area, 0, 64);
    if (!header)
        return {ERR_COMM, {}};
    if (area.bytes[0] != 0x02 && area.bytes[0] != 0xA2)
        return {ERR_FRAME, {}};
    const std::uint8_t address = area.bytes[1];
    const std::uint8_t length = area.bytes[2];
    if (length == 0)
        return {ERR_FRAME, {}};
    for (std::size_t offset = 0; offset < length; offset += 64)
        if (!packets.Read(area, offset, 64))
            return {ERR_COMM, {}};
    if (!packets.Read(area, length, 1))
        return {ERR_COMM, {}};
    std::uint8_t check = address ^ length;
    for (std::size_t k = 0; k <= length; ++k)
        check ^= area.bytes[k];
    if (check != 0)
        return {ERR_FRAME, {}};
    return {STATUS_OK, std::vector<std::uint8_t>(area.bytes, area.bytes + length)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool usb = MF_InitComm("USB", 0) == STATUS_OK;
    Expect(usb, "USB path");
    RunOneCall(data, size, UsbReference);
    for (std::uint32_t piece : gLine.writeSizes)
        Expect(piece >= 1 && piece <= 64, "packet size");
    for (std::size_t k = 0; k + 1 < gLine.writeSizes.size(); ++k)
        Expect(gLine.writeSizes[k] == 64, "only the last piece is short");
    return 0;
}
