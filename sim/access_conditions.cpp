#include "access_conditions.h"

namespace quelt::sim {
namespace {

// Which keys hold a right: a bit for key A, a bit for key B.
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

bool Holds(std::uint8_t rights, KeyType key)
{
    return (rights & (key == KeyType::A ? A : B)) != 0;
}

unsigned Bit(std::uint8_t byte, unsigned position)
{
    return (byte >> position) & 1u;
}

}  // namespace

AccessConditions DecodeAccessBits(const std::uint8_t *bytes)
{
    AccessConditions result{};
    result.valid = true;
    for (unsigned group = 0; group < 4; ++group) {
        unsigned c1 = Bit(bytes[1], 4 + group);
        unsigned c2 = Bit(bytes[2], group);
        unsigned c3 = Bit(bytes[2], 4 + group);
        if (Bit(bytes[0], group) == c1 || Bit(bytes[0], 4 + group) == c2 || Bit(bytes[1], group) == c3)
            result.valid = false;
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

bool KeyOpensSector(std::uint8_t trailerCondition, KeyType key)
{
    bool keyBReadable = Holds(kTrailerRights[trailerCondition & 7][2][0], KeyType::A);
    return key == KeyType::A || !keyBReadable;
}

bool DataAllows(std::uint8_t condition, DataOperation operation, KeyType key)
{
    return Holds(kDataRights[condition & 7][static_cast<int>(operation)], key);
}

bool TrailerReadAllows(std::uint8_t condition, TrailerField field, KeyType key)
{
    return Holds(kTrailerRights[condition & 7][static_cast<int>(field)][0], key);
}

bool TrailerWriteAllows(std::uint8_t condition, TrailerField field, KeyType key)
{
    return Holds(kTrailerRights[condition & 7][static_cast<int>(field)][1], key);
}

}  // namespace quelt::sim
