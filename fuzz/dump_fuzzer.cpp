// A dump parser fed arbitrary file contents (one target per format, QUELT_DUMP_FORMAT). It must return a whole
// card or throw FileError, nothing else; a card it returns must have the block count of its kind and a UID of
// 4 or 7 bytes, and must come back unchanged, with the same bytes not known, when written out in the same
// format and parsed again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/expect.h"
#include "mifare/dump.h"

using namespace quelt::mifare;
using quelt::fuzz::Expect;

namespace {

constexpr DumpFormat kFormat = DumpFormat::QUELT_DUMP_FORMAT;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string content(reinterpret_cast<const char *>(data), size);
    CardImage card;
    try {
        card = ParseDump(kFormat, content, "fuzz");
    } catch (const FileError &) {
        return 0;
    }
    Expect(card.blocks.size() == BlockCount(card.kind), "block count of the card's kind");
    Expect(card.uid.size() == 4 || card.uid.size() == 7, "UID size");
    CardImage again;
    try {
        again = ParseDump(kFormat, FormatDump(kFormat, card, "fuzz"), "fuzz again", &card.uid);
    } catch (const FileError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        Expect(false, "a card written out does not parse again");
    }
    Expect(again.kind == card.kind && again.uid == card.uid, "kind and UID after a round trip");
    Expect(again.blocks == card.blocks, "blocks after a round trip");
    for (std::size_t block = 0; block < card.blocks.size(); ++block)
        for (std::size_t byte = 0; byte < kBlockSize; ++byte)
            Expect(again.Known(block, byte) == card.Known(block, byte), "bytes not known after a round trip");
    Expect(again.atqa == card.atqa && again.sak == card.sak, "ATQA and SAK after a round trip");
    return 0;
}
