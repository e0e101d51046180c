// Key maps: the keys that open each sector of one card, so that a tool opens every sector with one
// authentication instead of a search. The binary form is the one the tool ecosystem exchanges: for a card of
// S sectors, S keys A of 6 bytes in sector order, then S keys B. The JSON form names each sector's keys, a key
// not known as null, under "SectorKeys" as a JSON dump does, so a JSON dump serves as a key map too.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mifare/card_image.h"

namespace quelt::mifare {

struct SectorKeys {
    std::optional<Key> a, b;

    std::optional<Key> &operator[](KeyType type) { return type == KeyType::A ? a : b; }
    const std::optional<Key> &operator[](KeyType type) const { return type == KeyType::A ? a : b; }
};

struct KeyMap {
    std::vector<SectorKeys> sectors;  // one per sector of the card, in order
};

enum class KeyMapFormat { Binary, Json };

// .bin, .key or .keys is binary, .json is JSON; throws FileError for anything else.
KeyMapFormat KeyMapFormatOf(const std::string &path);

// Throws FileError naming `name`. A map has the sectors of a Mini, a 1K or a 4K card.
KeyMap ParseKeyMap(KeyMapFormat format, const std::string &content, const std::string &name);
// The binary form cannot say that a key is not known: such a key is written as 000000000000.
std::string FormatKeyMap(KeyMapFormat format, const KeyMap &map, const std::string &creator);

KeyMap LoadKeyMap(const std::string &path);
void SaveKeyMap(const KeyMap &map, const std::string &path, const std::string &creator);

// The keys a dump's trailers hold; a key the dump does not know is left out.
KeyMap KeyMapOfCard(const CardImage &card);

}  // namespace quelt::mifare
