#include "card/trailer_checks.h"

#include "mifare/card_layout.h"

namespace quelt::card {

using namespace quelt::mifare;

std::optional<unsigned> RefusedTrailer(unsigned block, unsigned count, const std::uint8_t *data)
{
    for (unsigned at = block; at < block + count; ++at)
        if (IsTrailer(at) &&
            CheckAccessBits(data + kBlockSize * (at - block) + kTrailerAccess) != TrailerVerdict::Safe)
            return at;
    return std::nullopt;
}

KnownTrailer TrailerAsKnown(const Block &shown, KeyType type, const SectorKeys &keys)
{
    KnownTrailer known{shown, 0};
    AccessConditions access = DecodeAccessBits(&shown[kTrailerAccess]);
    if (access.valid())
        known.known =
            TrailerFieldsReadable(access.condition[kTrailerGroup], type) | FieldBit(TrailerField::AccessBits);
    for (KeyType each : {KeyType::A, KeyType::B})
        if (const std::optional<Key> &key = keys[each])
            known.Learn(each, *key);
    return known;
}

TrailerFields RefusedTrailerFields(const Block &shown, KeyType type, const SectorKeys &keys, const Block &wanted)
{
    KnownTrailer known = TrailerAsKnown(shown, type, keys);
    TrailerFields refused = TrailerWriteRefused(known, wanted, type);
    known.bytes.fill(0);  // keys
    return refused;
}

}  // namespace quelt::card
