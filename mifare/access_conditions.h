// The access bits of a sector trailer: decoding and encoding them, what each condition lets key A and key B do,
// and the trailers that would fix a sector's conditions for good.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "mifare/card_layout.h"

namespace quelt::mifare {

// Decrement also stands for transfer and restore: the card grants the three together.
enum class DataOperation { Read, Write, Increment, Decrement };
enum class TrailerField { KeyA, AccessBits, KeyB };  // AccessBits includes the general-purpose byte

constexpr unsigned kTrailerGroup = 3;

// Where a trailer field lies: key A in bytes 0-5, the access bits with the general-purpose byte in 6-9, key B
// in 10-15.
struct TrailerFieldPlace {
    TrailerField field;
    std::size_t offset;
    std::size_t size;
};
constexpr TrailerFieldPlace kTrailerFields[] = {
    {TrailerField::KeyA, kTrailerKeyA, kKeySize},
    {TrailerField::AccessBits, kTrailerAccess, kTrailerKeyB - kTrailerAccess},
    {TrailerField::KeyB, kTrailerKeyB, kKeySize},
};

// The condition C1C2C3 of each group, as a number with C1 the high bit: groups 0 to 2 data, 3 the trailer.
struct AccessConditions {
    std::array<std::uint8_t, 4> condition;
    std::uint8_t contradicted;  // bit g set when a bit of group g disagrees with its inverted copy

    bool valid() const { return contradicted == 0; }
};

AccessConditions DecodeAccessBits(const std::uint8_t *bytes);  // the three bytes at trailer offset 6
std::array<std::uint8_t, 3> EncodeAccessBits(const std::array<std::uint8_t, 4> &condition);

// The conditions' table as written: who holds each right, before the rule below.
bool DataAllows(std::uint8_t condition, DataOperation operation, KeyType key);
bool TrailerReadAllows(std::uint8_t condition, TrailerField field, KeyType key);
bool TrailerWriteAllows(std::uint8_t condition, TrailerField field, KeyType key);
// Where the trailer lets key B be read (trailer conditions 000, 010, 001), key B authenticates but opens nothing.
bool KeyOpensSector(std::uint8_t trailerCondition, KeyType key);

// Which keys hold a right as the card grants it, the rule above applied: what a user can do with each key.
enum class Holders : std::uint8_t { Never = 0, KeyA = 1, KeyB = 2, Both = 3 };
Holders DataHolders(const AccessConditions &access, unsigned group, DataOperation operation);
Holders TrailerReadHolders(std::uint8_t trailerCondition, TrailerField field);
Holders TrailerWriteHolders(std::uint8_t trailerCondition, TrailerField field);
bool Holds(Holders holders, KeyType key);
const char *HoldersName(Holders holders);  // "never", "A", "B", "A or B"

// Whether a key the sector opens to may still write the access bits under this trailer condition. Where none
// may, the conditions, and with them every right and key they protect, stay as they are for good.
bool AccessBitsChangeable(std::uint8_t trailerCondition);

// What writing these access bits (trailer offset 6) would do to a sector: a card refuses every access to a
// sector whose bits contradict themselves, and no key can undo either outcome.
enum class TrailerVerdict { Safe, Contradicting, Frozen };
TrailerVerdict CheckAccessBits(const std::uint8_t *bytes);

// Writing a trailer, field by field. A card writes a trailer block only in part: of key A, the access bits (with
// the general-purpose byte) and key B it changes the fields the trailer's current condition lets the
// authenticating key write and silently keeps the others. A writer that wants a trailer written whole checks
// first which fields it would change that the key may not write, and reads back afterwards what it may read.

// A set of trailer fields, one bit each.
using TrailerFields = std::uint8_t;
constexpr TrailerFields FieldBit(TrailerField field)
{
    return static_cast<TrailerFields>(1u << static_cast<unsigned>(field));
}
constexpr TrailerFields kAllTrailerFields = 7;

// The fields the key may write, or read, under the trailer condition as the card grants it: none where key B
// opens nothing.
TrailerFields TrailerFieldsWritable(std::uint8_t trailerCondition, KeyType key);
TrailerFields TrailerFieldsReadable(std::uint8_t trailerCondition, KeyType key);
// The fields among `among` whose bytes differ between the two trailers.
TrailerFields TrailerFieldsDiffering(const Block &one, const Block &other, TrailerFields among);
// "key A", "key A and key B", "key A, the access bits and key B"; "" for none.
std::string TrailerFieldNames(TrailerFields fields);

// A trailer as the writer knows it: what a read with the key showed, the key's own bytes in its field (it
// authenticated, so the card holds them), and which fields of `bytes` are known (a field the card hides is not,
// unless the writer learnt it otherwise, say from the other key authenticating).
struct KnownTrailer {
    Block bytes{};
    TrailerFields known = 0;

    // The trailer `read` with `key`, whose bytes are `keyBytes`.
    static KnownTrailer SeenWith(const Block &read, KeyType key, const Key &keyBytes);
    // A key of the sector known to be the card's, e.g. one that authenticated there.
    void Learn(KeyType key, const Key &keyBytes);
};

// What writing `wanted` over `current` with `key` would leave undone: the fields the write changes (a field not
// known counts as changed) that the key may not write under the current condition. 0: the card writes it whole.
// Where the current access bits contradict themselves the card writes nothing, so every changed field counts.
TrailerFields TrailerWriteRefused(const KnownTrailer &current, const Block &wanted, KeyType key);
// "key B may not write key A and key B under trailer condition 101 (key B writes the access bits only)".
std::string TrailerRefusal(std::uint8_t trailerCondition, KeyType key, TrailerFields refused);

// How to see, after `wanted` was written whole with `key`, what the card now holds: the key that still opens the
// sector under the new condition (`key` itself, or else key A, now `wanted`'s, in a new authentication) and the
// fields that key may read there. No fields where the new access bits contradict themselves: the card refuses
// every access then.
struct TrailerReadBack {
    KeyType key;
    bool sameKey;  // `key` still opens the sector: read in the session of the write
    TrailerFields readable;
};
TrailerReadBack PlanTrailerReadBack(const Block &wanted, KeyType key);

// Named sets of conditions for `acl encode`.
struct AccessPreset {
    const char *name;
    std::array<std::uint8_t, 4> condition;
    const char *summary;
};
const std::array<AccessPreset, 4> &AccessPresets();
const AccessPreset *FindAccessPreset(std::string_view name);  // null for a name no preset has

}  // namespace quelt::mifare
