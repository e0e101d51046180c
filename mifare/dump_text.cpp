// The text dumps: .eml (one block a line, `#` lines skipped) and .mct (`+Sector: N` before each sector's
// lines, `--` for a byte not known, a dead-sector line for a sector not read at all).
#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include "mifare/dump_parts.h"
#include "mifare/file_io.h"
#include "mifare/text.h"

namespace quelt::mifare::dump {
namespace {

constexpr char kSectorHeader[] = "+Sector:";
// MifareClassicTool's line in place of a sector's blocks where no key opened it.
constexpr char kDeadSector[] = "*No keys found or dead sector";

std::string Excerpt(const std::string &line)
{
    return "'" + line.substr(0, 40) + "'";
}

[[noreturn]] void FailAt(const std::string &name, std::size_t number, const std::string &what)
{
    throw FileError(name + ": line " + std::to_string(number) + ": " + what);
}

// "+Sector: 12" -> 12; false for any other line.
bool ParseSectorHeader(const std::string &line, std::size_t &sector)
{
    if (line.compare(0, sizeof kSectorHeader - 1, kSectorHeader) != 0)
        return false;
    std::string number = Trimmed(line.substr(sizeof kSectorHeader - 1));
    if (number.empty() || number.size() > 2 || !std::all_of(number.begin(), number.end(), ::isdigit))
        return false;
    sector = std::stoul(number);
    return true;
}

}  // namespace

std::string WithoutByteOrderMark(const std::string &content)
{
    static const std::string kMark = "\xEF\xBB\xBF";
    return content.compare(0, kMark.size(), kMark) == 0 ? content.substr(kMark.size()) : content;
}

Blocks ParseEml(const std::string &content, const std::string &name)
{
    Blocks parsed;
    std::istringstream lines(WithoutByteOrderMark(content));
    std::string line;
    for (std::size_t number = 1; std::getline(lines, line); ++number) {
        line = Trimmed(line);
        if (line.empty() || line[0] == '#')
            continue;
        // Hex in pairs with spaces between them ("1A 2B ...") is read as well, as other tools read it.
        line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; }),
                   line.end());
        Block block;
        if (!ParseBlockText(line, block))
            FailAt(name, number, "expected 32 hex digits, found " + Excerpt(line));
        parsed.blocks.push_back(block);
    }
    return parsed;
}

std::string FormatEml(const CardImage &card)
{
    std::string text;
    for (const Block &block : card.blocks)
        text += BlockText(block) + "\n";
    return text;
}

// The sectors may come in any order and some may be missing: a missing sector is not known at all. The card
// is the smallest kind that has the highest sector.
Blocks ParseMct(const std::string &content, const std::string &name)
{
    struct Sector {
        std::vector<Block> blocks;
        std::vector<ByteMask> unknown;
        std::size_t number;
        std::size_t line;
    };
    std::map<std::size_t, Sector> sectors;
    Sector *current = nullptr;
    std::istringstream lines(WithoutByteOrderMark(content));
    std::string line;
    for (std::size_t number = 1; std::getline(lines, line); ++number) {
        line = Trimmed(line);
        if (line.empty())
            continue;
        std::size_t sector;
        if (line[0] == '+') {
            if (!ParseSectorHeader(line, sector) || sector >= 40)
                FailAt(name, number, "expected '+Sector: N' with N from 0 to 39, found " + Excerpt(line));
            if (sectors.count(sector) != 0)
                FailAt(name, number, "sector " + std::to_string(sector) + " appears twice");
            current = &sectors[sector];
            current->number = sector;
            current->line = number;
            continue;
        }
        if (current == nullptr)
            FailAt(name, number, "a block before the first '+Sector: N' line");
        if (line == kDeadSector) {
            if (!current->blocks.empty())
                FailAt(name, number, "a dead-sector line after blocks of the sector");
            std::size_t count = BlocksInSector(current->number);
            current->blocks.assign(count, Block{});
            current->unknown.assign(count, kAllUnknown);
            continue;
        }
        Block block;
        ByteMask unknown;
        if (!ParseBlockText(line, block, &unknown))
            FailAt(name, number,
                   "expected 32 hex digits or '--', or '" + std::string(kDeadSector) + "', found " +
                       Excerpt(line));
        current->blocks.push_back(block);
        current->unknown.push_back(unknown);
    }
    if (sectors.empty())
        throw FileError(name + ": no '+Sector: N' line");

    std::size_t highest = sectors.rbegin()->first;
    std::size_t count = highest < 5 ? 5 : highest < 16 ? 16 : highest < 32 ? 32 : 40;
    // Sectors left out make the highest one a poor witness (a 1K holding only sector 0 would pass for a Mini):
    // the SAK in block 0, where it is known, names the kind, and the card is never smaller than that.
    if (auto zero = sectors.find(0); zero != sectors.end() && !zero->second.blocks.empty()) {
        constexpr ByteMask kSakAndAtqaBytes = 0x03F0;  // bytes 4 to 9, where either UID size puts them
        const bool known = (zero->second.unknown[0] & kSakAndAtqaBytes) == 0;
        if (std::optional<CardKind> named = KindOfSak(ReadBlockZero(zero->second.blocks[0], known).sak);
            named && known)
            count = std::max(count, SectorCount(*named));
    }
    std::size_t blocks = count == 40 ? 256 : 4 * count;
    Blocks parsed;
    parsed.blocks.assign(blocks, Block{});
    parsed.unknown.assign(blocks, kAllUnknown);
    for (const auto &[sector, lines] : sectors) {
        if (lines.blocks.size() != BlocksInSector(sector))
            FailAt(name, lines.line,
                   "sector " + std::to_string(sector) + " has " + std::to_string(lines.blocks.size()) +
                       " blocks, not " + std::to_string(BlocksInSector(sector)));
        std::copy(lines.blocks.begin(), lines.blocks.end(), parsed.blocks.begin() + FirstBlockOf(sector));
        std::copy(lines.unknown.begin(), lines.unknown.end(), parsed.unknown.begin() + FirstBlockOf(sector));
    }
    return parsed;
}

std::string FormatMct(const CardImage &card)
{
    std::string text;
    for (std::size_t sector = 0; sector < SectorCount(card.kind); ++sector) {
        text += kSectorHeader + std::string(" ") + std::to_string(sector) + "\n";
        std::size_t first = FirstBlockOf(sector), end = first + BlocksInSector(sector);
        bool dead = true;
        for (std::size_t block = first; block < end; ++block)
            dead = dead && block < card.unknown.size() && card.unknown[block] == kAllUnknown;
        if (dead) {
            text += kDeadSector + std::string("\n");
            continue;
        }
        for (std::size_t block = first; block < end; ++block)
            text += BlockText(card.blocks[block], block < card.unknown.size() ? card.unknown[block] : 0) + "\n";
    }
    return text;
}

}  // namespace quelt::mifare::dump
