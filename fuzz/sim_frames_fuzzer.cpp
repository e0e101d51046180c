// The emulator fed arbitrary bytes from the host, cut into request frames as quelt-sim cuts them. Every reply
// it gives must be one well-formed frame (a start byte, a length of at least 1, a correct check byte) and
// nothing may escape it: no exception, no memory fault. The first input byte picks the card in the field.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/expect.h"
#include "protocol/frame.h"
#include "sim/card.h"
#include "sim/emulator.h"

using namespace quelt::sim;
using quelt::fuzz::Expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const CardKind kinds[] = {CardKind::Mini, CardKind::Classic1K, CardKind::Classic4K, CardKind::Classic2K};
    const CardKind kind = kinds[(data[0] & 0x7F) % 4];
    const std::vector<std::uint8_t> uid = (data[0] & 0x80) != 0
                                              ? std::vector<std::uint8_t>{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}
                                              : std::vector<std::uint8_t>{0xC0, 0xFF, 0xEE, 0x01};
    Emulator emulator(Reader(ReaderIdentity{}, MakeBlankCard(kind, uid)));
    RequestParser parser;
    for (std::size_t i = 1; i < size; ++i) {
        if (!parser.Feed(data[i]))
            continue;
        std::vector<std::uint8_t> reply;
        const bool answered = emulator.HandleRequest(parser.frame(), reply);
        if (!answered) {
            Expect(reply.empty(), "a silent reader left a reply");
            continue;
        }
        Expect(reply.size() >= 5 && quelt::IsResponseStart(reply[0]), "reply start and size");
        Expect(reply[2] >= 1 && reply.size() == reply[2] + quelt::kFrameOverhead, "reply length byte");
        Expect(quelt::VerifyFrame(reply[1], reply[2], reply.data() + 3, reply.back()), "reply check byte");
    }
    return 0;
}
