#include "cli/card/access_view.h"

#include <algorithm>

#include <fmt/format.h>

#include "mifare/card_layout.h"

namespace quelt::cli {

using namespace quelt::mifare;

namespace {

constexpr DataOperation kOperations[] = {DataOperation::Read, DataOperation::Write, DataOperation::Increment,
                                         DataOperation::Decrement};
constexpr const char *kOperationNames[] = {"read", "write", "increment", "decrement"};

struct FieldName {
    TrailerField field;
    const char *name;
    const char *json;
};
constexpr FieldName kFields[] = {{TrailerField::KeyA, "key A", "keyA"},
                                 {TrailerField::AccessBits, "access bits", "accessBits"},
                                 {TrailerField::KeyB, "key B", "keyB"}};

std::string GroupsNamed(std::uint8_t mask, const std::vector<std::string> &groupNames)
{
    std::string names;
    for (unsigned group = 0; group < 4; ++group)
        if (mask >> group & 1u)
            names += (names.empty() ? "" : ", ") +
                     (group == kTrailerGroup ? std::string("the trailer") : groupNames[group]);
    return names;
}

}  // namespace

std::string AccessTable(const AccessConditions &access, const std::vector<std::string> &groupNames,
                        const std::string &indent)
{
    // The names' column fits "access bits", and the longer block ranges of a 16-block sector.
    std::size_t width = 11;
    for (const std::string &name : groupNames)
        width = std::max(width, name.size());
    ++width;
    std::string table = fmt::format("{}{:<{}}C1C2C3  {:<8}{:<8}{:<11}{}\n", indent, "data", width + 2, "read",
                                    "write", "increment", "decrement, transfer, restore");
    for (unsigned group = 0; group < 3; ++group) {
        table += fmt::format("{}  {:<{}}{:<8}", indent, groupNames[group], width,
                             ConditionBits(access.condition[group]));
        for (unsigned i = 0; i < 4; ++i) {
            const char *holders = HoldersName(DataHolders(access, group, kOperations[i]));
            table += i == 3 ? std::string(holders) : fmt::format("{:<{}}", holders, i == 2 ? 11 : 8);
        }
        table += "\n";
    }
    std::uint8_t trailer = access.condition[kTrailerGroup];
    table += fmt::format("{}{:<{}}C1C2C3  {:<8}{}\n", indent, "trailer", width + 2, "read", "write");
    for (const FieldName &field : kFields) {
        table += fmt::format("{}  {:<{}}{:<8}{:<8}{}\n", indent, field.name, width, ConditionBits(trailer),
                             HoldersName(TrailerReadHolders(trailer, field.field)),
                             HoldersName(TrailerWriteHolders(trailer, field.field)));
    }
    return table;
}

std::string AccessNotes(const AccessConditions &access, const std::vector<std::string> &groupNames,
                        const std::string &indent)
{
    std::string notes;
    std::uint8_t trailer = access.condition[kTrailerGroup];
    if (!access.valid())
        notes += fmt::format("{}CONTRADICTING: the bits of {} disagree with their inverted copies; a card refuses "
                             "every access to such a sector, for good\n",
                             indent, GroupsNamed(access.contradicted, groupNames));
    if (!KeyOpensSector(trailer, KeyType::B))
        notes += fmt::format("{}key B can be read, so it is no key: it authenticates but opens nothing\n", indent);
    if (access.valid() && !AccessBitsChangeable(trailer))
        notes += fmt::format("{}no key may change these access bits again: the sector keeps these rights, and the "
                             "keys they protect, for good\n",
                             indent);
    return notes;
}

nlohmann::ordered_json AccessJson(const AccessConditions &access, const std::vector<std::string> &groupNames)
{
    nlohmann::ordered_json groups = nlohmann::ordered_json::array();
    for (unsigned group = 0; group < 3; ++group) {
        nlohmann::ordered_json entry = {{"blocks", groupNames[group]},
                                        {"condition", ConditionBits(access.condition[group])}};
        for (unsigned i = 0; i < 4; ++i)
            entry[kOperationNames[i]] = HoldersName(DataHolders(access, group, kOperations[i]));
        groups.push_back(entry);
    }
    std::uint8_t condition = access.condition[kTrailerGroup];
    nlohmann::ordered_json trailer = {{"condition", ConditionBits(condition)}};
    for (const FieldName &field : kFields)
        trailer[field.json] = {{"read", HoldersName(TrailerReadHolders(condition, field.field))},
                               {"write", HoldersName(TrailerWriteHolders(condition, field.field))}};
    nlohmann::ordered_json contradicted = nlohmann::ordered_json::array();
    for (unsigned group = 0; group < 4; ++group)
        if (access.contradicted >> group & 1u)
            contradicted.push_back(group == kTrailerGroup ? std::string("trailer") : groupNames[group]);
    return {{"valid", access.valid()},
            {"contradicted", contradicted},
            {"data", groups},
            {"trailer", trailer},
            {"keyBIsAKey", KeyOpensSector(condition, KeyType::B)},
            {"lockedForGood", !access.valid() || !AccessBitsChangeable(condition)}};
}

}  // namespace quelt::cli
