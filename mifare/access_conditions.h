// The access bits of a sector trailer: decoding and encoding them, what each condition lets key A and key B do,
// and the trailers that would fix a sector's conditions for good.
#pragma once

#include <array>
#include <cstdint>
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

// Named sets of conditions for `acl encode`.
struct AccessPreset {
    const char *name;
    std::array<std::uint8_t, 4> condition;
    const char *summary;
};
const std::array<AccessPreset, 4> &AccessPresets();
const AccessPreset *FindAccessPreset(std::string_view name);  // null for a name no preset has

}  // namespace quelt::mifare
