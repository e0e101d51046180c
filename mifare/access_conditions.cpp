/*
 * Translates the three access bytes of a MIFARE Classic sector trailer to and from four condition
 * numbers, and answers from two rights tables who may do what under them. Plain lookups give the
 * table's entry as it stands; the functions returning Holders also drop key B's rights where key B
 * cannot open the sector. On these rest the checks around writing a trailer: whether new access
 * bits can ever be changed again, which fields a key may not write, and which key can read the
 * result back.
 */
#include "mifare/access_conditions.h"

#include <algorithm>
#include <vector>

namespace quelt::mifare {
namespace {

// Rights are bit masks, one bit per key, so AB is A and B combined and a single AND tests for
// either.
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

// The four numbers are the conditions of groups 0 to 3, the trailer's last, in the order
// EncodeAccessBits takes them: the first preset encodes to FF 07 80.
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
    // Under trailer condition 1, for example, AB shrinks to A, and a right of B alone becomes N,
    // which nobody holds.
    if (!KeyOpensSector(trailerCondition, KeyType::B))
        rights &= A;
    return static_cast<Holders>(rights);
}

}  // namespace

// Each condition bit is stored twice, once inverted. A group whose copies disagree still gets a
// condition, so callers have to test valid() before they rely on it. FF 07 80 decodes to
// conditions 0, 0, 0 and 1 with no contradiction.
AccessConditions DecodeAccessBits(const std::uint8_t *bytes)
{
    AccessConditions result{};
    for (unsigned group = 0; group < 4; ++group) {
        unsigned c1 = Bit(bytes[1], 4 + group);
        unsigned c2 = Bit(bytes[2], group);
        unsigned c3 = Bit(bytes[2], 4 + group);
        // The stored copies are inverted, so a copy equal to its bit is the contradiction. Three
        // zero bytes mark all four groups, giving 0x0F.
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
        // The XOR with 1 makes the inverted copies that DecodeAccessBits checks: C1 and C2
        // inverted go into the first byte, C3 inverted into the low half of the second.
        byte6 |= (c1 ^ 1u) << group | (c2 ^ 1u) << (4 + group);
        byte7 |= (c3 ^ 1u) << group | c1 << (4 + group);
        byte8 |= c2 << group | c3 << (4 + group);
    }
    return {static_cast<std::uint8_t>(byte6), static_cast<std::uint8_t>(byte7), static_cast<std::uint8_t>(byte8)};
}

// The table's entry alone, without regard to whether key B opens the sector; DataHolders takes
// that into account. The mask keeps the row within the eight conditions.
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

// Key B opens nothing where key A can read it, which is so under trailer conditions 0, 1 and 2.
// This has to ask the plain table: TrailerReadHolders goes through Effective, which calls back
// here and would never end.
bool KeyOpensSector(std::uint8_t trailerCondition, KeyType key)
{
    return key == KeyType::A || !TrailerReadAllows(trailerCondition, TrailerField::KeyB, KeyType::A);
}

// Needs the trailer's condition as well as the group's own, because the trailer decides whether
// key B counts. `group` has to be 0 to 3.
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

// True for trailer conditions 1 (by key A), 3 and 5 (by key B); under the other five the access
// bits stay as they are for good.
bool AccessBitsChangeable(std::uint8_t trailerCondition)
{
    return TrailerWriteHolders(trailerCondition, TrailerField::AccessBits) != Holders::Never;
}

TrailerVerdict CheckAccessBits(const std::uint8_t *bytes)
{
    AccessConditions access = DecodeAccessBits(bytes);
    // Contradiction is tested first, since a condition read from bits that disagree says nothing
    // about who could change them.
    if (!access.valid())
        return TrailerVerdict::Contradicting;
    return AccessBitsChangeable(access.condition[kTrailerGroup]) ? TrailerVerdict::Safe : TrailerVerdict::Frozen;
}

// Under trailer condition 4, key B gets key A and key B but not the access bits, and key A gets 0.
TrailerFields TrailerFieldsWritable(std::uint8_t trailerCondition, KeyType key)
{
    TrailerFields fields = 0;
    for (const TrailerFieldPlace &place : kTrailerFields)
        if (Holds(TrailerWriteHolders(trailerCondition, place.field), key))
            fields |= FieldBit(place.field);
    return fields;
}

TrailerFields TrailerFieldsReadable(std::uint8_t trailerCondition, KeyType key)
{
    TrailerFields fields = 0;
    for (const TrailerFieldPlace &place : kTrailerFields)
        if (Holds(TrailerReadHolders(trailerCondition, place.field), key))
            fields |= FieldBit(place.field);
    return fields;
}

// Fields outside `among` are left out even when their bytes differ, so a caller can keep unknown
// contents from being compared.
TrailerFields TrailerFieldsDiffering(const Block &one, const Block &other, TrailerFields among)
{
    TrailerFields fields = 0;
    for (const TrailerFieldPlace &place : kTrailerFields)
        if ((among & FieldBit(place.field)) != 0 &&
            !std::equal(one.begin() + place.offset, one.begin() + place.offset + place.size,
                        other.begin() + place.offset))
            fields |= FieldBit(place.field);
    return fields;
}

std::string TrailerFieldNames(TrailerFields fields)
{
    static const char *const names[] = {"key A", "the access bits", "key B"};
    std::vector<const char *> named;
    for (const TrailerFieldPlace &place : kTrailerFields)
        if ((fields & FieldBit(place.field)) != 0)
            named.push_back(names[static_cast<unsigned>(place.field)]);
    std::string text;
    // The last name is joined with "and", earlier ones with commas: "key A, the access bits and
    // key B". No fields give an empty text.
    for (std::size_t i = 0; i < named.size(); ++i)
        text += std::string(i == 0 ? "" : i + 1 == named.size() ? " and " : ", ") + named[i];
    return text;
}

KnownTrailer KnownTrailer::SeenWith(const Block &read, KeyType key, const Key &keyBytes)
{
    KnownTrailer trailer{read, 0};
    AccessConditions access = DecodeAccessBits(&read[kTrailerAccess]);
    // The access bits are readable by every key the sector opens to; a trailer read that showed bits which
    // contradict themselves came from no card that let the read through, so nothing of it is taken as known.
    if (access.valid())
        trailer.known =
            TrailerFieldsReadable(access.condition[kTrailerGroup], key) | FieldBit(TrailerField::AccessBits);
    // Comes last because the assignment above replaces `known`, and because the key's place in the
    // block read need not show the key itself: no condition lets key A be read, so its bytes are
    // known only through Learn.
    trailer.Learn(key, keyBytes);
    return trailer;
}

void KnownTrailer::Learn(KeyType key, const Key &keyBytes)
{
    std::copy(keyBytes.begin(), keyBytes.end(), bytes.begin() + (key == KeyType::A ? kTrailerKeyA : kTrailerKeyB));
    known |= FieldBit(key == KeyType::A ? TrailerField::KeyA : TrailerField::KeyB);
}

// A field whose present contents are unknown counts as changed, since it cannot be shown that the
// write leaves it alone.
TrailerFields TrailerWriteRefused(const KnownTrailer &current, const Block &wanted, KeyType key)
{
    TrailerFields changed =
        TrailerFieldsDiffering(current.bytes, wanted, current.known) | (kAllTrailerFields & ~current.known);
    AccessConditions access = DecodeAccessBits(&current.bytes[kTrailerAccess]);
    // Without known, consistent access bits there is no condition to judge by, so every changed
    // field is reported as refused.
    if (!access.valid() || (current.known & FieldBit(TrailerField::AccessBits)) == 0)
        return changed;
    return changed & ~TrailerFieldsWritable(access.condition[kTrailerGroup], key);
}

// For key A, condition 3 and key B refused, the text is "key A may not write key B under trailer
// condition 011 (key A writes nothing of the trailer)".
std::string TrailerRefusal(std::uint8_t trailerCondition, KeyType key, TrailerFields refused)
{
    const char *name = key == KeyType::A ? "A" : "B";
    TrailerFields writable = TrailerFieldsWritable(trailerCondition, key);
    std::string may = writable == 0 ? std::string("writes nothing of the trailer")
                                    : "writes " + TrailerFieldNames(writable) + " only";
    if (writable == kAllTrailerFields)
        may = "writes every field";
    unsigned c = trailerCondition & 7u;
    const char bits[] = {static_cast<char>('0' + (c >> 2)), static_cast<char>('0' + (c >> 1 & 1u)),
                         static_cast<char>('0' + (c & 1u)), '\0'};
    return std::string("key ") + name + " may not write " + TrailerFieldNames(refused) +
           " under trailer condition " + bits + " (key " + name + " " + may + ")";
}

// Judges by the conditions in the trailer being written, as those are in force once the write is
// done. With contradicting bits no field is expected to be readable.
TrailerReadBack PlanTrailerReadBack(const Block &wanted, KeyType key)
{
    AccessConditions access = DecodeAccessBits(&wanted[kTrailerAccess]);
    if (!access.valid())
        return {key, true, 0};
    std::uint8_t condition = access.condition[kTrailerGroup];
    // A write with key B may leave key B readable and so no longer a key. Going to trailer
    // condition 1, the read back uses key A and shows the access bits and key B.
    KeyType reader = KeyOpensSector(condition, key) ? key : KeyType::A;
    return {reader, reader == key, TrailerFieldsReadable(condition, reader)};
}

const std::array<AccessPreset, 4> &AccessPresets()
{
    return kPresets;
}

// The name has to match exactly, case included; null means there is no such preset. The result
// points into the constant table, so the caller never frees it.
const AccessPreset *FindAccessPreset(std::string_view name)
{
    for (const AccessPreset &preset : kPresets)
        if (name == preset.name)
            return &preset;
    return nullptr;
}

}  // namespace quelt::mifare
