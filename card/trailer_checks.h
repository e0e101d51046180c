// The judgement of a trailer write that every writer of the engine makes, the card writer's and the PC/SC
// driver's alike: which trailers are never sent unforced, what the writer knows of the trailer on the card, and
// which fields a write would leave undone. Pure: no link, no messages (card_writer.h words them).
#pragma once

#include <cstdint>
#include <optional>

#include "mifare/access_conditions.h"
#include "mifare/key_map.h"

namespace quelt::card {

// The first trailer among `count` blocks of `data` (16 bytes a block) from `block` whose access bits contradict
// themselves or let no key change them again: either locks its sector for good. nullopt when none does.
std::optional<unsigned> RefusedTrailer(unsigned block, unsigned count, const std::uint8_t *data);

// The trailer as a writer knows it: `shown` as key `type` read it, and the sector's keys known to be the card's
// (the key that authenticated, keys seen to authenticate there), which fill the fields the read hides. Nothing
// of a read that showed access bits contradicting themselves is taken as known but those keys.
mifare::KnownTrailer TrailerAsKnown(const mifare::Block &shown, mifare::KeyType type,
                                    const mifare::SectorKeys &keys);

// The fields a write of `wanted` with key `type` changes and the key may not write, which a card would keep
// without a word, judged from the trailer as TrailerAsKnown knows it (a field not known counts as changed).
// 0: the card writes the trailer whole.
mifare::TrailerFields RefusedTrailerFields(const mifare::Block &shown, mifare::KeyType type,
                                           const mifare::SectorKeys &keys, const mifare::Block &wanted);

}  // namespace quelt::card
