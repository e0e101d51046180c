#include "mifare/access_conditions.h"

namespace quelt::mifare {
namespace {

constexpr std::uint8_t N = 0, A = 1, B = 2, AB = 3;

// Indexed by condition C1C2C3 read as a number: read, write, increment, decrement/transfer/restore.
constexpr std::uint8_t kDataRights[8][4] = {
    {AB, AB, AB, AB},  // 000
    {AB, N, N, AB},    // 001
    {AB, N, N, N},     // 010
    {B, B, N, N},      // 011
    {AB, B, N, N},     // 100
    {B, N, N, N},      // 101
    {AB, B, B, AB},    // 110
    {N, N, N, N},      // 111
};

// Indexed by condition: read and write of key A, of the access bits, of key B.
constexpr std::uint8_t kTrailerRights[8][3][2] = {
    {{N, A}, {A, N}, {A, A}},   // 000
    {{N, A}, {A, A}, {A, A}},   // 001
    {{N, N}, {A, N}, {A, N}},   // 010
    {{N, B}, {AB, B}, {N, B}},  // 011
    {{N, B}, {AB, N}, {N, B}},  // 100
    {{N, N}, {AB, B}, {N, N}},  // 101
    {{N, N}, {AB, N}, {N, N}},  // 110
    {{N, N}, {AB, N}, {N, N}},  // 111
};

constexpr std::array<AccessPreset, 4> kPresets = {{
    {"transport",
     {0, 0, 0, 1},
     "as delivered: key A reads and writes everything; key B can be read, so it is no key"},
    {"read-only",
     {2, 2, 2, 3},
     "data read with key A or B, written by nobody; key B may still change keys and access"},
    {"key-b-writes", {4, 4, 4, 3}, "data read with key A or B, written with key B; key B manages keys and access"},
    {"value",
     {6, 6, 6, 3},
     "value blocks: key A reads and decrements, key B also writes and increments; key B manages keys and access"},
}};

bool Has(std::uint8_t rights, KeyType key)
{
    return (rights & (key == KeyType::A ? A : B)) != 0;
}

unsigned Bit(std::uint8_t byte, unsigned position)
{
    return (byte >> position) & 1u;
}

// A right held by key B is no right where key B opens nothing.
Holders Effective(std::uint8_t rights, std::uint8_t trailerCondition)
{
    if (!KeyOpensSector(trailerCondition, KeyType::B))
        rights &= A;
    return static_cast<Holders>(rights);
}

}  // namespace

AccessConditions DecodeAccessBits(const std::uint8_t *bytes)
{
    AccessConditions result{};
    for (unsigned group = 0; group < 4; ++group) {
        unsigned c1 = Bit(bytes[1], 4 + group);
        unsigned c2 = Bit(bytes[2], group);
        unsigned c3 = Bit(bytes[2], 4 + group);
        if (Bit(bytes[0], group) == c1 || Bit(bytes[0], 4 + group) == c2 || Bit(bytes[1], group) == c3)
            result.contradicted = static_cast<std::uint8_t>(result.contradicted | 1u << group);
        result.condition[group] = static_cast<std::uint8_t>(c1 << 2 | c2 << 1 | c3);
    }
    return result;
}

std::array<std::uint8_t, 3> EncodeAccessBits(const std::array<std::uint8_t, 4> &condition)
{
    unsigned byte6 = 0, byte7 = 0, byte8 = 0;
    for (unsigned group = 0; group < 4; ++group) {
        unsigned c1 = condition[group] >> 2 & 1u, c2 = condition[group] >> 1 & 1u, c3 = condition[group] & 1u;
        byte6 |= (c1 ^ 1u) << group | (c2 ^ 1u) << (4 + group);
        byte7 |= (c3 ^ 1u) << group | c1 << (4 + group);
        byte8 |= c2 << group | c3 << (4 + group);
    }
    return {static_cast<std::uint8_t>(byte6), static_cast<std::uint8_t>(byte7), static_cast<std::uint8_t>(byte8)};
}

bool DataAllows(std::uint8_t condition, DataOperation operation, KeyType key)
{
    return Has(kDataRights[condition & 7][static_cast<int>(operation)], key);
}

bool TrailerReadAllows(std::uint8_t condition, TrailerField field, KeyType key)
{
    return Has(kTrailerRights[condition & 7][static_cast<int>(field)][0], key);
}

bool TrailerWriteAllows(std::uint8_t condition, TrailerField field, KeyType key)
{
    return Has(kTrailerRights[condition & 7][static_cast<int>(field)][1], key);
}

bool KeyOpensSector(std::uint8_t trailerCondition, KeyType key)
{
    return key == KeyType::A || !TrailerReadAllows(trailerCondition, TrailerField::KeyB, KeyType::A);
}

Holders DataHolders(const AccessConditions &access, unsigned group, DataOperation operation)
{
    return Effective(kDataRights[access.condition[group] & 7][static_cast<int>(operation)],
                     access.condition[kTrailerGroup]);
}

Holders TrailerReadHolders(std::uint8_t trailerCondition, TrailerField field)
{
    return Effective(kTrailerRights[trailerCondition & 7][static_cast<int>(field)][0], trailerCondition);
}

Holders TrailerWriteHolders(std::uint8_t trailerCondition, TrailerField field)
{
    return Effective(kTrailerRights[trailerCondition & 7][static_cast<int>(field)][1], trailerCondition);
}

bool Holds(Holders holders, KeyType key)
{
    return Has(static_cast<std::uint8_t>(holders), key);
}

const char *HoldersName(Holders holders)
{
    switch (holders) {
    case Holders::KeyA:
        return "A";
    case Holders::KeyB:
        return "B";
    case Holders::Both:
        return "A or B";
    case Holders::Never:
        break;
    }
    return "never";
}

bool AccessBitsChangeable(std::uint8_t trailerCondition)
{
    return TrailerWriteHolders(trailerCondition, TrailerField::AccessBits) != Holders::Never;
}

TrailerVerdict CheckAccessBits(const std::uint8_t *bytes)
{
    AccessConditions access = DecodeAccessBits(bytes);
    if (!access.valid())
        return TrailerVerdict::Contradicting;
    return AccessBitsChangeable(access.condition[kTrailerGroup]) ? TrailerVerdict::Safe : TrailerVerdict::Frozen;
}

const std::array<AccessPreset, 4> &AccessPresets()
{
    return kPresets;
}

const AccessPreset *FindAccessPreset(std::string_view name)
{
    for (const AccessPreset &preset : kPresets)
        if (name == preset.name)
            return &preset;
    return nullptr;
}

}  // namespace quelt::mifare
