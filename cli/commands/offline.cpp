// Commands on card files, without a reader: view, diff and convert.
#include <memory>

#include <fmt/format.h>

#include "cli/card/card_view.h"
#include "cli/commands/commands.h"
#include "cli/output.h"
#include "cli/status.h"
#include "mifare/dump.h"

namespace quelt::cli {

using namespace quelt::mifare;

namespace {

using json = nlohmann::ordered_json;

CardImage Load(const std::string &path)
{
    return LoadCardFile(path);
}

void RunView(const GlobalOptions &options, const std::string &path)
{
    CardImage card = Load(path);
    json document = CardJson(card);
    document["file"] = path;
    Emit(options.json, document, fmt::format("{}: {}", path, CardText(card)));
}

// "48 65 6C ..." with, on the line below, ^^ under each byte that differs from `other`.
std::string Marks(const CardImage &card, const CardImage &other, std::size_t block)
{
    std::string marks;
    for (std::size_t byte = 0; byte < kBlockSize; ++byte) {
        bool same = card.Known(block, byte) == other.Known(block, byte) &&
                    card.blocks[block][byte] == other.blocks[block][byte];
        marks += (byte == 0 ? "" : " ") + std::string(same ? "  " : "^^");
    }
    return marks.substr(0, marks.find_last_not_of(' ') + 1);
}

bool BlocksDiffer(const CardImage &a, const CardImage &b, std::size_t block)
{
    return BlockHex(a, block, false) != BlockHex(b, block, false);
}

struct DiffCommand {
    std::string first, second;
};

// Exits 0 when the dumps hold the same blocks, 1 when they differ, as diff does.
void RunDiff(const GlobalOptions &options, const DiffCommand &command)
{
    CardImage a = Load(command.first), b = Load(command.second);
    std::size_t common = std::min(a.blocks.size(), b.blocks.size());
    std::size_t width = std::max(command.first.size(), command.second.size());
    json differences = json::array();
    std::string text;
    for (std::size_t block = 0; block < common; ++block) {
        if (!BlocksDiffer(a, b, block))
            continue;
        differences.push_back({{"block", block},
                               {"sector", SectorOf(block)},
                               {"a", BlockHex(a, block, false)},
                               {"b", BlockHex(b, block, false)}});
        text += fmt::format("block {} (sector {}{})\n  {:<{}}  {}\n  {:<{}}  {}\n  {:<{}}  {}\n", block,
                            SectorOf(block), IsTrailer(block) ? ", trailer" : "", command.first, width,
                            BlockHex(a, block, true), command.second, width, BlockHex(b, block, true), "", width,
                            Marks(a, b, block));
    }
    const CardImage &larger = a.blocks.size() > b.blocks.size() ? a : b;
    const std::string &largerName = a.blocks.size() > b.blocks.size() ? command.first : command.second;
    bool sizesDiffer = a.blocks.size() != b.blocks.size();
    if (sizesDiffer)
        text += fmt::format("blocks {}-{} only in {} ({}; the other is a {})\n", common, larger.blocks.size() - 1,
                            largerName, KindName(larger.kind), KindName((&larger == &a ? b : a).kind));
    bool equal = differences.empty() && !sizesDiffer;
    text += equal ? fmt::format("{} and {} hold the same {} blocks\n", command.first, command.second, common)
                  : fmt::format("{} block{} differ{}\n", differences.size(), differences.size() == 1 ? "" : "s",
                                differences.size() == 1 ? "s" : "");
    json document = {{"a", command.first},
                     {"b", command.second},
                     {"equal", equal},
                     {"blocks", {a.blocks.size(), b.blocks.size()}},
                     {"differences", differences}};
    Emit(options.json, document, text);
    if (!equal)
        throw QuietExit{ExitCode::Differ};
}

struct ConvertCommand {
    std::string input, output;
};

void RunConvert(const GlobalOptions &options, const ConvertCommand &command)
{
    DumpFormat format = WithFile(ExitCode::Usage, [&] { return DumpFormatOf(command.output); });
    CardImage card = Load(command.input);
    // A format without a card entry gives the ATQA and SAK of block 0, or of the card kind.
    CardImage again = WithFile(ExitCode::File, [&] {
        return ParseDump(format, FormatDump(format, card, "quelt"), command.output, &card.uid);
    });
    if (again.atqa != card.atqa || again.sak != card.sak)
        PrintMessage(
            fmt::format("quelt: note: {} cannot hold the ATQA {} and SAK {:02X}; it gives {} and {:02X}\n",
                        command.output, SpacedHex(card.atqa), card.sak, SpacedHex(again.atqa), again.sak));
    WithFile(ExitCode::File, [&] { SaveDump(card, command.output, "quelt"); });
    Emit(options.json,
         {{"from", command.input}, {"to", command.output}, {"type", CardName(card)}, {"uid", Hex(card.uid)}},
         fmt::format("{} -> {}: {} UID {}, {} blocks\n", command.input, command.output, KindName(card.kind),
                     Hex(card.uid), card.blocks.size()));
}

}  // namespace

void AddOfflineCommands(CLI::App &app, const GlobalOptions &options, CommandTable &table)
{
    auto view = std::make_shared<std::string>();
    CLI::App *viewCommand = app.add_subcommand(
        "view", "Show a dump without a reader: sectors, keys, decoded access conditions, value blocks, and the "
                "application directory");
    viewCommand->add_option("FILE", *view, std::string("the dump: ") + kDumpExtensions)->required();
    table[viewCommand] = [&options, view] { RunView(options, *view); };

    auto diff = std::make_shared<DiffCommand>();
    CLI::App *diffCommand =
        app.add_subcommand("diff", "Compare two dumps block by block: exit 0 when they are the same, 1 when not");
    diffCommand->add_option("A", diff->first, "a dump")->required();
    diffCommand->add_option("B", diff->second, "another dump, of any format")->required();
    table[diffCommand] = [&options, diff] { RunDiff(options, *diff); };

    auto convert = std::make_shared<ConvertCommand>();
    CLI::App *convertCommand =
        app.add_subcommand("convert", "Convert a dump to another format, each chosen by its file's extension");
    convertCommand->add_option("IN", convert->input, std::string("the dump: ") + kDumpExtensions)->required();
    convertCommand->add_option("OUT", convert->output, std::string("the new file: ") + kDumpExtensions)
        ->required();
    table[convertCommand] = [&options, convert] { RunConvert(options, *convert); };
}

}  // namespace quelt::cli
