// The NDEF sectors of a card image read as a TLV stream, the image's bytes the input (laid over a 1K card after
// a directory that gives every sector to NDEF, the first byte choosing how much of the card the dump knows):
// ReadNdefImage gives a message no longer than the stream, or an NdefError, nothing else; FindNdefTlv over the
// raw input keeps its TLV inside the input.
#include <cstddef>
#include <cstdint>

#include "fuzz/expect.h"
#include "mifare/ndef.h"

using namespace quelt::mifare;
using quelt::fuzz::Expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    try {
        bool terminated = false;
        if (std::optional<NdefTlv> tlv = FindNdefTlv(data, size, &terminated)) {
            Expect(tlv->value <= size && tlv->length <= size - tlv->value, "the TLV lies inside the stream");
            Expect(!terminated, "a TLV found is not a terminator");
        }
    } catch (const NdefError &error) {
        Expect(error.problem() == NdefProblem::Malformed, "a bad stream is malformed");
    }
    if (size == 0)
        return 0;

    CardImage card = MakeBlankCard(CardKind::Classic1K, {1, 2, 3, 4});
    MadLayout layout = EmptyMad(card.kind);
    for (std::size_t s = 1; s < 16; ++s)
        layout.aids[s] = kNdefAid;
    std::vector<std::uint8_t> mad = EncodeMadSector(layout, 0);
    for (std::size_t i = 0; i < mad.size(); ++i)
        card.blocks[1 + i / 16][i % 16] = mad[i];
    card.blocks[3][kTrailerGeneralPurpose] = MadGeneralPurposeByte(1);
    std::vector<std::size_t> blocks = SectorDataBlocks(layout.SectorsOf(kNdefAid));
    for (std::size_t i = 1; i < size && i - 1 < blocks.size() * 16; ++i)
        card.blocks[blocks[(i - 1) / 16]][(i - 1) % 16] = data[i];
    // The dump knows the NDEF blocks up to the one the first byte names.
    for (std::size_t b = data[0] % (blocks.size() + 1); b < blocks.size(); ++b)
        card.MarkUnknown(blocks[b], 0, 16);
    try {
        NdefContent content = ReadNdefImage(card);
        Expect(content.message.size() <= content.capacity, "the message fits its sectors");
        Expect(content.area.sectors.size() == 15, "the directory's sectors");
    } catch (const NdefError &error) {
        Expect(error.problem() == NdefProblem::Malformed, "a directory that names NDEF sectors");
    }
    return 0;
}
