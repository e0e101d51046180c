// Access conditions as the tool shows them (`acl decode`, `acl encode`, `view`, `dump`): who may do what to
// each block group, with the bits that contradict themselves and the trailers that stay as they are for good.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "card/card_text.h"
#include "mifare/access_conditions.h"

namespace quelt::cli {

using card::ConditionBits;
using card::GroupNames;

// The table of rights, one line a group: data groups named by `groupNames` (three), then the trailer's
// fields. Every line starts with `indent`.
std::string AccessTable(const mifare::AccessConditions &access, const std::vector<std::string> &groupNames,
                        const std::string &indent);
// What a user must know beyond the table: bits that contradict themselves, a key B that is no key, access bits
// no key can change again. One line each, starting with `indent`; empty when there is nothing to say.
std::string AccessNotes(const mifare::AccessConditions &access, const std::vector<std::string> &groupNames,
                        const std::string &indent);

nlohmann::ordered_json AccessJson(const mifare::AccessConditions &access,
                                  const std::vector<std::string> &groupNames);

}  // namespace quelt::cli
