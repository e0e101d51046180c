#include "sim_options.h"

#include <algorithm>
#include <functional>
#include <map>

#include <CLI/CLI.hpp>

#include "../api/commands.h"
#include "mifare/hex.h"

namespace quelt::sim {
namespace {

std::vector<std::uint8_t> HexOf(const std::string &text)
{
    std::vector<std::uint8_t> bytes;
    ParseHex(text, bytes);
    return bytes;
}

// Hex digits, as many as one of `digitCounts`.
CLI::Validator HexDigits(const std::vector<std::size_t> &digitCounts)
{
    std::string counts;
    for (std::size_t digits : digitCounts)
        counts += (counts.empty() ? "" : " or ") + std::to_string(digits);
    return CLI::Validator(
        [digitCounts, counts](std::string &text) -> std::string {
            std::vector<std::uint8_t> bytes;
            if (std::count(digitCounts.begin(), digitCounts.end(), text.size()) != 0 && ParseHex(text, bytes))
                return {};
            return "'" + text + "' is not " + counts + " hex digits";
        },
        "");
}

// Refuses the option when --card none leaves no card. CLI11 stores options in the order they are declared, so
// this sees --card wherever it stands on the line.
CLI::Validator NeedsCard(const SimOptions &options)
{
    return CLI::Validator(
        [&options](std::string &) -> std::string {
            return options.card ? "" : "needs a card; --card none has none";
        },
        "");
}

SimOptions ParseWith(const std::function<void(CLI::App &)> &parse)
{
    SimOptions options;
    CLI::App app;
    app.set_help_flag();
    AddSimOptions(app, options);
    try {
        parse(app);
    } catch (const CLI::ParseError &error) {
        throw UsageError(error.what());
    }
    return options;
}

}  // namespace

void AddSimOptions(CLI::App &app, SimOptions &options)
{
    static const std::map<std::string, std::optional<CardKind>> kinds = {
        {"mini", CardKind::Mini}, {"1k", CardKind::Classic1K}, {"4k", CardKind::Classic4K}, {"none", {}}};
    app.add_option_function<std::string>(
           "--card", [&options](const std::string &kind) { options.card = kinds.at(kind); },
           "the card in the field")
        ->check(CLI::IsMember(std::vector<std::string>{"mini", "1k", "4k", "none"}))
        ->type_name("KIND")
        ->default_str("1k")
        ->group("Card");
    app.add_option_function<std::string>(
           "--uid", [&options](const std::string &uid) { options.uid = HexOf(uid); },
           "its UID, 8 or 14 hex digits (default DEADBEEF)")
        ->type_name("HEX")
        ->check(HexDigits({8, 14}))
        ->check(CLI::Validator(
            [](std::string &uid) {
                return HexOf(uid)[0] == kCascadeTag ? "a UID cannot begin with 88, the cascade tag" : "";
            },
            ""))
        ->check(NeedsCard(options))
        ->group("Card");
    app.add_option("--load", options.loadPath, "load the card from a dump: .bin/.mfd, .eml or .json")
        ->type_name("FILE")
        ->check(NeedsCard(options))
        ->group("Card");
    app.add_option("--save", options.savePath, "save the card to a dump on exit, format by extension")
        ->type_name("FILE")
        ->check(NeedsCard(options))
        ->group("Card");

    app.add_option_function<unsigned>(
           "--address",
           [&options](unsigned address) { options.identity.address = static_cast<std::uint8_t>(address); },
           "bus address")
        ->type_name("N")
        ->check(CLI::Range(0u, 255u))
        ->default_str("0")
        ->group("Reader");
    app.add_option("--version-text", options.identity.versionText, "firmware version text")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string &text) {
                return text.size() > 254 ? "a reply holds at most 254 characters of text" : "";
            },
            ""))
        ->group("Reader");
    app.add_option_function<std::string>(
           "--serial",
           [&options](const std::string &serial) {
               std::vector<std::uint8_t> bytes = HexOf(serial);
               std::copy(bytes.begin(), bytes.end(), options.identity.serial.begin());
           },
           "serial number, 16 hex digits (default 5155454C54000001)")
        ->type_name("HEX")
        ->check(HexDigits({16}))
        ->group("Reader");

    app.add_option("--link", options.linkPath, "also make a symlink to the device at PATH")
        ->type_name("PATH")
        ->group("Line");
    app.add_option("--baud", options.baud,
                   "pace every byte at 10 bits per byte at N baud, both ways (default: no pacing)")
        ->type_name("N")
        ->check(CLI::Range(1u, 100000000u))
        ->group("Line");
    app.add_flag("--log", options.log, "print each request and reply in hex on standard error")->group("Line");

    FaultOptions &faults = options.faults;
    app.add_option("--noise", faults.noise, "N noise bytes before each reply")
        ->type_name("N")
        ->check(CLI::Range(0u, 1000u))
        ->group("Faults");
    app.add_option("--corrupt-every", faults.corruptEvery, "flip a bit of the check byte of every Nth reply")
        ->type_name("N")
        ->check(CLI::Range(0u, 1000000u))
        ->group("Faults");
    app.add_option("--drop-every", faults.dropEvery, "no reply to every Nth request")
        ->type_name("N")
        ->check(CLI::Range(0u, 1000000u))
        ->group("Faults");
    app.add_flag("--empty-frames", faults.emptyFrames, "a zero-length frame before each reply")->group("Faults");
    app.add_flag("--alt-start", faults.altStart, "replies start with 0xA2")->group("Faults");
    app.add_option("--delay", faults.delayMs, "wait MS milliseconds before each reply")
        ->type_name("MS")
        ->check(CLI::Range(0u, 600000u))
        ->group("Faults");
    app.add_option("--random-faults", faults.randomProbability,
                   "each reply gets one fault drawn at random with probability P")
        ->type_name("P")
        ->check(CLI::Range(0.0, 1.0))
        ->group("Faults");
    app.add_option("--seed", faults.seed, "seed of those draws")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber)
        ->group("Faults");
}

SimOptions ParseOptions(const std::vector<std::string> &words)
{
    // CLI11 takes the words last first, as it pops them.
    return ParseWith(
        [&words](CLI::App &app) { app.parse(std::vector<std::string>(words.rbegin(), words.rend())); });
}

SimOptions ParseSimArgs(const std::string &line)
{
    return ParseWith([&line](CLI::App &app) { app.parse(line, false); });
}

}  // namespace quelt::sim
