// The JSON dump: "Card" (UID, ATQA, SAK), "blocks" by number (`--` for a byte not known, as MifareClassicTool's
// export writes it), and "SectorKeys" with each sector's keys and access conditions, a key not known as null.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mifare/dump_parts.h"
#include "mifare/file_io.h"
#include "mifare/hex.h"
#include "mifare/json_document.h"

namespace quelt::mifare {
namespace {

std::size_t LineOfOffset(const std::string &content, std::size_t offset)
{
    return 1 + static_cast<std::size_t>(
                   std::count(content.begin(), content.begin() + std::min(offset, content.size()), '\n'));
}

// The text's characters for the parser, counting those it has taken: just after a key, the count is the
// offset of the key's end.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = const char &;

    CountingIterator(const char *at, std::size_t *taken) : at_(at), taken_(taken) {}
    reference operator*() const { return *at_; }
    CountingIterator &operator++()
    {
        ++at_;
        ++*taken_;
        return *this;
    }
    CountingIterator operator++(int)
    {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator &other) const { return at_ == other.at_; }
    bool operator!=(const CountingIterator &other) const { return at_ != other.at_; }

private:
    const char *at_;
    std::size_t *taken_;
};

// An object that names a member twice says two things of it, and the parser would keep only the last (a block,
// a sector's keys): refused, with the line of the second.
class DuplicateNames {
public:
    DuplicateNames(const std::string &content, const std::string &name, const std::size_t &taken)
        : content_(content), name_(name), taken_(taken)
    {
    }

    bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json &parsed)
    {
        using Event = nlohmann::json::parse_event_t;
        // A card file is a few levels deep; one nested past the bound is refused before it is built, as the
        // copies and walks of a document that deep would overflow the stack.
        if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxJsonFileDepth)
            throw FileError(name_ + ": line " + std::to_string(LineOfOffset(content_, taken_)) +
                            ": arrays and objects nested deeper than " + std::to_string(kMaxJsonFileDepth) +
                            " levels");
        if (event == Event::object_start || event == Event::array_start) {
            // An object inside an array goes by the array's name.
            const bool inArray = !objects_.empty() && objects_.back().array;
            objects_.push_back({inArray ? objects_.back().name : lastKey_, {}, event == Event::array_start});
        } else if (event == Event::object_end || event == Event::array_end) {
            objects_.pop_back();
        } else if (event == Event::key && !objects_.empty()) {
            lastKey_ = parsed.get<std::string>();
            if (!objects_.back().names.insert(lastKey_).second) {
                std::string where =
                    objects_.back().name.empty() ? "the document" : '"' + objects_.back().name + '"';
                throw FileError(name_ + ": line " + std::to_string(LineOfOffset(content_, taken_)) + ": " + where +
                                " names \"" + lastKey_.substr(0, 40) + "\" twice");
            }
        }
        return true;
    }

private:
    struct Object {
        std::string name;  // the member that holds it, empty for the document
        std::set<std::string> names;
        bool array = false;
    };
    const std::string &content_;
    const std::string &name_;
    const std::size_t &taken_;
    std::vector<Object> objects_;
    std::string lastKey_;
};

}  // namespace

nlohmann::json ParseJsonDocument(const std::string &content, const std::string &name)
{
    std::size_t taken = 0;
    try {
        return nlohmann::json::parse(CountingIterator(content.data(), &taken),
                                     CountingIterator(content.data() + content.size(), &taken),
                                     DuplicateNames(content, name, taken));
    } catch (const nlohmann::json::parse_error &error) {
        throw FileError(name + ": line " + std::to_string(LineOfOffset(content, error.byte)) + ": not JSON");
    } catch (const nlohmann::json::exception &) {
        // The parser's other refusal: a number too large for a double.
        throw FileError(name + ": a number out of range");
    }
}

}  // namespace quelt::mifare

namespace quelt::mifare::dump {
namespace {

// The hex string at object[key], `digits` long (any even length for 0); empty when the key is missing.
std::vector<std::uint8_t> HexField(const nlohmann::json &object, const char *key, std::size_t digits,
                                   const std::string &where)
{
    std::vector<std::uint8_t> bytes;
    if (!object.is_object() || !object.contains(key))
        return bytes;
    const nlohmann::json &field = object[key];
    if (!field.is_string() || (digits != 0 && field.get<std::string>().size() != digits) ||
        !ParseHex(field.get<std::string>(), bytes) || bytes.empty())
        throw FileError(where + key + ": expected " +
                        (digits ? std::to_string(digits) + " hex digits" : std::string("hex digits")));
    return bytes;
}

// A key the file sets to null is not known; a key given as hex is taken from the trailer block, which holds it.
void MarkNullKeys(const nlohmann::json &document, CardImage &image, const std::string &name)
{
    if (!document.contains("SectorKeys") || !document["SectorKeys"].is_object())
        return;
    const nlohmann::json &table = document["SectorKeys"];
    for (std::size_t sector = 0; sector < SectorCount(image.kind); ++sector) {
        std::string number = std::to_string(sector);
        if (!table.contains(number))
            continue;
        const nlohmann::json &keys = table[number];
        for (auto [field, offset] : {std::pair{"KeyA", kTrailerKeyA}, std::pair{"KeyB", kTrailerKeyB}}) {
            if (!keys.is_object() || !keys.contains(field))
                continue;
            if (keys[field].is_null())
                image.MarkUnknown(TrailerOf(sector), offset, kKeySize);
            else
                HexField(keys, field, 2 * kKeySize, name + ": SectorKeys." + number + ".");
        }
    }
}

}  // namespace

CardImage ParseJson(const std::string &content, const std::string &name, const std::vector<std::uint8_t> *uid,
                    std::vector<std::string> *notes)
{
    nlohmann::json document = ParseJsonDocument(content, name);

    if (!document.is_object() || !document.contains("blocks") || !document["blocks"].is_object())
        throw FileError(name + ": no \"blocks\" object");
    const nlohmann::json &blockTable = document["blocks"];
    Blocks parsed;
    for (std::size_t number = 0;; ++number) {
        std::string key = std::to_string(number);
        if (!blockTable.contains(key))
            break;
        const nlohmann::json &text = blockTable[key];
        Block block;
        ByteMask unknown = 0;
        if (!text.is_string() || !ParseBlockText(text.get<std::string>(), block, &unknown))
            throw FileError(name + ": block " + key + ": expected 32 hex digits or '--'");
        parsed.blocks.push_back(block);
        parsed.unknown.push_back(unknown);
    }
    // Blocks are read from "0" up; one further up means the file left one out.
    std::optional<std::size_t> further;
    for (const auto &item : blockTable.items()) {
        const std::string &key = item.key();
        if (!key.empty() && key.size() <= 3 &&
            std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            std::size_t number = std::stoul(key);
            if (number > parsed.blocks.size() && (!further || number < *further))
                further = number;
        }
    }
    if (further)
        throw FileError(name + ": block " + std::to_string(parsed.blocks.size()) +
                        " is missing (the file goes on to block " + std::to_string(*further) + ")");

    const nlohmann::json card = document.value("Card", nlohmann::json::object());
    CardEntry entry;
    entry.uidField = "Card.UID";
    entry.uid = HexField(card, "UID", 0, name + ": Card.");
    if (!entry.uid.empty() && entry.uid.size() != 4 && entry.uid.size() != 7)
        throw FileError(name + ": Card.UID: expected 8 or 14 hex digits");
    if (uid != nullptr && !entry.uid.empty() && entry.uid != *uid)
        throw FileError(name + ": Card.UID is " + Hex(entry.uid) + ", not the UID given");
    std::vector<std::uint8_t> atqa = HexField(card, "ATQA", 4, name + ": Card.");
    std::vector<std::uint8_t> sak = HexField(card, "SAK", 2, name + ": Card.");
    if (!atqa.empty())
        entry.atqa = std::array<std::uint8_t, 2>{atqa[0], atqa[1]};
    if (!sak.empty())
        entry.sak = sak[0];

    CardImage image = ImageOf(std::move(parsed), name, uid, entry, notes);
    MarkNullKeys(document, image, name);
    return image;
}

std::string FormatJson(const CardImage &card, const std::string &creator)
{
    nlohmann::ordered_json document;
    document["Created"] = creator;
    document["FileType"] = "mfc v2";
    document["Card"] = {{"UID", Hex(card.uid)}, {"ATQA", Hex(card.atqa)}, {"SAK", Hex(&card.sak, 1)}};
    nlohmann::ordered_json blocks = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < card.blocks.size(); ++i)
        blocks[std::to_string(i)] = BlockText(card.blocks[i], i < card.unknown.size() ? card.unknown[i] : 0);
    document["blocks"] = blocks;
    nlohmann::ordered_json keys = nlohmann::ordered_json::object();
    for (std::size_t sector = 0; sector < SectorCount(card.kind); ++sector) {
        const Block &trailer = card.blocks[TrailerOf(sector)];
        auto key = [&](KeyType type, std::size_t offset) {
            return card.KeyKnown(sector, type) ? nlohmann::ordered_json(Hex(&trailer[offset], kKeySize))
                                               : nlohmann::ordered_json(nullptr);
        };
        keys[std::to_string(sector)] = {{"KeyA", key(KeyType::A, kTrailerKeyA)},
                                        {"KeyB", key(KeyType::B, kTrailerKeyB)},
                                        {"AccessConditions", Hex(&trailer[kTrailerAccess], 4)}};
    }
    document["SectorKeys"] = keys;
    return document.dump(2) + "\n";
}

}  // namespace quelt::mifare::dump
