#include "dump.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "mifare/hex.h"

namespace quelt::sim {
namespace {

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool KindOfBlockCount(std::size_t blocks, CardKind &kind)
{
    for (CardKind candidate : {CardKind::Mini, CardKind::Classic1K, CardKind::Classic4K}) {
        if (BlockCount(candidate) == blocks) {
            kind = candidate;
            return true;
        }
    }
    return false;
}

// The UID that block 0 starts with, when nothing else says how long it is.
std::vector<std::uint8_t> UidOfBlockZero(const Block &zero)
{
    bool fourBytes = (zero[0] ^ zero[1] ^ zero[2] ^ zero[3]) == zero[4];
    return std::vector<std::uint8_t>(zero.begin(), zero.begin() + (fourBytes ? 4 : 7));
}

CardImage ImageOf(std::vector<Block> blocks, const std::string &name, std::vector<std::uint8_t> uid)
{
    CardImage image;
    if (!KindOfBlockCount(blocks.size(), image.kind)) {
        std::string detail = blocks.size() == 128 ? " (the 2K card is not modelled)" : "";
        throw DumpError(name + ": " + std::to_string(blocks.size()) +
                        " blocks; a dump holds 20 (Mini), 64 (1K) or 256 (4K)" + detail);
    }
    if (uid.empty())
        uid = UidOfBlockZero(blocks[0]);
    if (!std::equal(uid.begin(), uid.end(), blocks[0].begin()))
        throw DumpError(name + ": block 0 does not begin with the UID " + Hex(uid.data(), uid.size()));
    image.uid = std::move(uid);
    image.atqa = DefaultAtqa(image.kind, image.uid.size());
    image.sak = DefaultSak(image.kind);
    image.blocks = std::move(blocks);
    return image;
}

std::vector<Block> ParseBinary(const std::string &content, const std::string &name)
{
    CardKind kind;
    if (content.size() % kBlockSize != 0 || !KindOfBlockCount(content.size() / kBlockSize, kind)) {
        std::string detail = content.size() == 2048 ? " (the 2K card is not modelled)" : "";
        throw DumpError(name + ": " + std::to_string(content.size()) +
                        " bytes; a raw dump holds 320, 1024 or 4096" + detail);
    }
    std::vector<Block> blocks(content.size() / kBlockSize);
    for (std::size_t i = 0; i < content.size(); ++i)
        blocks[i / kBlockSize][i % kBlockSize] = static_cast<std::uint8_t>(content[i]);
    return blocks;
}

bool ParseBlock(const std::string &text, Block &block)
{
    std::vector<std::uint8_t> bytes;
    if (text.size() != 2 * kBlockSize || !ParseHex(text, bytes))
        return false;
    std::copy(bytes.begin(), bytes.end(), block.begin());
    return true;
}

std::vector<Block> ParseEml(const std::string &content, const std::string &name)
{
    std::vector<Block> blocks;
    std::istringstream lines(content);
    std::string line;
    for (std::size_t number = 1; std::getline(lines, line); ++number) {
        line.erase(
            std::find_if(line.rbegin(), line.rend(), [](unsigned char c) { return !std::isspace(c); }).base(),
            line.end());
        if (line.empty() || line[0] == '#')
            continue;
        Block block;
        if (!ParseBlock(line, block))
            throw DumpError(name + ": line " + std::to_string(number) + ": expected 32 hex digits, found '" +
                            line.substr(0, 40) + "'");
        blocks.push_back(block);
    }
    return blocks;
}

std::size_t LineOfOffset(const std::string &content, std::size_t offset)
{
    return 1 + static_cast<std::size_t>(
                   std::count(content.begin(), content.begin() + std::min(offset, content.size()), '\n'));
}

CardImage ParseJson(const std::string &content, const std::string &name, const std::vector<std::uint8_t> *uid)
{
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(content);
    } catch (const nlohmann::json::parse_error &error) {
        throw DumpError(name + ": line " + std::to_string(LineOfOffset(content, error.byte)) + ": not JSON");
    } catch (const nlohmann::json::exception &) {
        // The parser's other refusal: a number too large for a double.
        throw DumpError(name + ": a number out of range");
    }
    auto hexField = [&name](const nlohmann::json &object, const char *key, std::size_t digits,
                            const std::string &where) -> std::vector<std::uint8_t> {
        std::vector<std::uint8_t> bytes;
        if (!object.is_object() || !object.contains(key))
            return bytes;
        const nlohmann::json &field = object[key];
        if (!field.is_string() || (digits != 0 && field.get<std::string>().size() != digits) ||
            !ParseHex(field.get<std::string>(), bytes) || bytes.empty())
            throw DumpError(name + ": " + where + key + ": expected " +
                            (digits ? std::to_string(digits) + " hex digits" : std::string("hex digits")));
        return bytes;
    };

    if (!document.is_object() || !document.contains("blocks") || !document["blocks"].is_object())
        throw DumpError(name + ": no \"blocks\" object");
    const nlohmann::json &blockTable = document["blocks"];
    std::vector<Block> blocks;
    for (std::size_t number = 0;; ++number) {
        std::string key = std::to_string(number);
        if (!blockTable.contains(key))
            break;
        const nlohmann::json &text = blockTable[key];
        Block block;
        if (!text.is_string() || !ParseBlock(text.get<std::string>(), block))
            throw DumpError(name + ": block " + key + ": expected 32 hex digits");
        blocks.push_back(block);
    }

    const nlohmann::json card = document.value("Card", nlohmann::json::object());
    std::vector<std::uint8_t> givenUid = hexField(card, "UID", 0, "Card.");
    if (!givenUid.empty() && givenUid.size() != 4 && givenUid.size() != 7)
        throw DumpError(name + ": Card.UID: expected 8 or 14 hex digits");
    if (uid != nullptr) {
        if (!givenUid.empty() && givenUid != *uid)
            throw DumpError(name + ": Card.UID is " + Hex(givenUid.data(), givenUid.size()) +
                            ", not the UID given");
        givenUid = *uid;
    }
    std::vector<std::uint8_t> atqa = hexField(card, "ATQA", 4, "Card.");
    std::vector<std::uint8_t> sak = hexField(card, "SAK", 2, "Card.");

    CardImage image = ImageOf(std::move(blocks), name, std::move(givenUid));
    if (!atqa.empty())
        image.atqa = {atqa[0], atqa[1]};
    if (!sak.empty())
        image.sak = sak[0];
    return image;
}

std::string FormatJson(const CardImage &card, const std::string &creator)
{
    nlohmann::ordered_json document;
    document["Created"] = creator;
    document["FileType"] = "mfc v2";
    document["Card"] = {{"UID", Hex(card.uid.data(), card.uid.size())},
                        {"ATQA", Hex(card.atqa.data(), card.atqa.size())},
                        {"SAK", Hex(&card.sak, 1)}};
    nlohmann::ordered_json blocks = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < card.blocks.size(); ++i)
        blocks[std::to_string(i)] = Hex(card.blocks[i].data(), kBlockSize);
    document["blocks"] = blocks;
    nlohmann::ordered_json keys = nlohmann::ordered_json::object();
    for (std::size_t sector = 0; sector <= SectorOf(card.blocks.size() - 1); ++sector) {
        const Block &trailer = card.blocks[TrailerOf(sector)];
        keys[std::to_string(sector)] = {{"KeyA", Hex(&trailer[kTrailerKeyA], kKeySize)},
                                        {"KeyB", Hex(&trailer[kTrailerKeyB], kKeySize)},
                                        {"AccessConditions", Hex(&trailer[kTrailerAccess], 4)}};
    }
    document["SectorKeys"] = keys;
    return document.dump(2) + "\n";
}

}  // namespace

DumpFormat DumpFormatOf(const std::string &path)
{
    std::size_t dot = path.find_last_of('.');
    std::size_t slash = path.find_last_of('/');
    std::string extension =
        dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : Lower(path.substr(dot));
    if (extension == ".bin" || extension == ".mfd")
        return DumpFormat::Binary;
    if (extension == ".eml")
        return DumpFormat::Eml;
    if (extension == ".json")
        return DumpFormat::Json;
    throw DumpError(path + ": unknown dump format; use .bin, .mfd, .eml or .json");
}

CardImage ParseDump(DumpFormat format, const std::string &content, const std::string &name,
                    const std::vector<std::uint8_t> *uid)
{
    switch (format) {
    case DumpFormat::Binary:
        return ImageOf(ParseBinary(content, name), name, uid ? *uid : std::vector<std::uint8_t>{});
    case DumpFormat::Eml:
        return ImageOf(ParseEml(content, name), name, uid ? *uid : std::vector<std::uint8_t>{});
    case DumpFormat::Json:
        return ParseJson(content, name, uid);
    }
    throw DumpError(name + ": unknown dump format");
}

std::string FormatDump(DumpFormat format, const CardImage &card, const std::string &creator)
{
    std::string text;
    switch (format) {
    case DumpFormat::Binary:
        for (const Block &block : card.blocks)
            text.append(block.begin(), block.end());
        break;
    case DumpFormat::Eml:
        for (const Block &block : card.blocks)
            text += Hex(block.data(), kBlockSize) + "\n";
        break;
    case DumpFormat::Json:
        text = FormatJson(card, creator);
        break;
    }
    return text;
}

CardImage LoadDump(const std::string &path, const std::vector<std::uint8_t> *uid)
{
    DumpFormat format = DumpFormatOf(path);
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw DumpError(path + ": cannot be opened for reading");
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad())
        throw DumpError(path + ": cannot be read");
    return ParseDump(format, content.str(), path, uid);
}

void SaveDump(const CardImage &card, const std::string &path, const std::string &creator)
{
    std::string text = FormatDump(DumpFormatOf(path), card, creator);
    std::string temporary = path + ".part";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        file.close();
        if (!file) {
            std::remove(temporary.c_str());
            throw DumpError(path + ": cannot be written");
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        throw DumpError(path + ": cannot be written");
    }
}

}  // namespace quelt::sim
