// The serial exchange fed arbitrary reader bytes, through every kind of call, checked against a plain reading
// of the reply rules: bytes other than a start byte (0x02 or 0xA2) are skipped, a zero-length frame is skipped
// and the hunt goes on with its check byte, a missing byte is a time-out (ERR_COMM), a bad check is ERR_FRAME.
#include <cstddef>
#include <cstdint>

#include "fuzz/command_oracle.h"
#include "quelt.h"

using namespace quelt::fuzz;

namespace {

ReferenceReply SerialReference(const std::uint8_t *line, std::size_t size, const std::vector<std::uint8_t> &)
{
    std::size_t i = 0;
    for (;;) {
        if (i >= size)
            return {ERR_COMM, {}};
        const std::uint8_t start = line[i++];
        if (start != 0x02 && start != 0xA2)
            continue;
        if (size - i < 2)
            return {ERR_COMM, {}};
        const std::uint8_t address = line[i++];
        const std::uint8_t length = line[i++];
        if (length == 0)
            continue;
        if (size - i < length + 1u)
            return {ERR_COMM, {}};
        std::uint8_t check = address ^ length;
        for (std::size_t k = 0; k <= length; ++k)
            check ^= line[i + k];
        if (check != 0)
            return {ERR_FRAME, {}};
        return {STATUS_OK, std::vector<std::uint8_t>(line + i, line + i + length)};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool opened = MF_InitComm("fuzz-line", 9600) == STATUS_OK;
    Expect(opened, "port set-up");
    RunOneCall(data, size, SerialReference);
    return 0;
}
