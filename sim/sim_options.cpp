#include "sim/sim_options.h"

#include <algorithm>
#include <functional>
#include <map>

#include <CLI/CLI.hpp>

#include "mifare/dump.h"
#include "mifare/hex.h"
#include "protocol/commands.h"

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

// "1,2=11223344,0x10": bus addresses, decimal or 0x hex, each with an optional UID. The message of the first
// mistake, or the readers.
std::string ParseBus(const std::string &text, std::vector<BusReader> &readers)
{
    readers.clear();
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(',', start);
        std::string entry = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::size_t equals = entry.find('=');
        std::string number = entry.substr(0, equals);
        bool hex = number.size() > 2 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X');
        std::string digits = hex ? number.substr(2) : number;
        unsigned address = 0;
        bool valid = !digits.empty() && digits.size() <= 3;
        for (char c : digits) {
            int digit = hex ? mifare::HexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
            valid = valid && digit >= 0;
            address = address * (hex ? 16 : 10) + static_cast<unsigned>(digit < 0 ? 0 : digit);
        }
        if (!valid || address > 255)
            return "'" + number + "' is not an address from 0 to 255";
        BusReader reader;
        reader.address = static_cast<std::uint8_t>(address);
        for (const BusReader &earlier : readers)
            if (earlier.address == reader.address)
                return "address " + std::to_string(address) + " is on the bus twice";
        if (equals != std::string::npos) {
            std::string uid = entry.substr(equals + 1);
            std::vector<std::uint8_t> bytes;
            if ((uid.size() != 8 && uid.size() != 14) || !ParseHex(uid, bytes))
                return "the UID of address " + std::to_string(address) + ", '" + uid +
                       "', is not 8 or 14 hex digits";
            if (bytes[0] == kCascadeTag)
                return "the UID of address " + std::to_string(address) + " begins with 88, the cascade tag";
            reader.uid = bytes;
        }
        readers.push_back(reader);
        if (end == std::string::npos)
            return {};
        start = end + 1;
    }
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
    static const std::map<std::string, std::optional<CardKind>> kinds = {{"mini", CardKind::Mini},
                                                                         {"1k", CardKind::Classic1K},
                                                                         {"2k", CardKind::Classic2K},
                                                                         {"4k", CardKind::Classic4K},
                                                                         {"none", {}}};
    app.add_option_function<std::string>(
           "--card", [&options](const std::string &kind) { options.card = kinds.at(kind); },
           "the card in the field")
        ->check(CLI::IsMember(std::vector<std::string>{"mini", "1k", "2k", "4k", "none"}))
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
    app.add_option_function<std::string>(
           "--sak", [&options](const std::string &sak) { options.sak = HexOf(sak)[0]; },
           "the SAK the card answers, for another card of the family with the same layout (say 88, or 10 for a "
           "card in security level 2); default the kind's")
        ->type_name("HEX")
        ->check(HexDigits({2}))
        ->check(CLI::Validator(
            [](std::string &sak) {
                return (HexOf(sak)[0] & kSakUidNotComplete) != 0
                           ? "a SAK with bit 04 says the UID goes on at the next cascade level"
                           : "";
            },
            ""))
        ->check(NeedsCard(options))
        ->group("Card");
    app.add_flag("--gen2", options.gen2,
                 "a card whose block 0 an ordinary authenticated write changes (a \"magic\" card of the second "
                 "generation): it then answers with the UID, SAK and ATQA written; without it block 0 is "
                 "read-only, as on a genuine card")
        ->check(NeedsCard(options))
        ->group("Card");
    CLI::Option *load =
        app.add_option("--load", options.loadPath, std::string("load the card from a dump: ") + kDumpExtensions)
            ->type_name("FILE")
            ->check(NeedsCard(options))
            ->group("Card");
    CLI::Option *save =
        app.add_option("--save", options.savePath, "save the card to a dump on exit, format by extension")
            ->type_name("FILE")
            ->check(NeedsCard(options))
            ->group("Card");

    CLI::Option *address =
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
    app.add_option_function<std::string>(
           "--bus", [&options](const std::string &bus) { ParseBus(bus, options.bus); },
           "several readers on the line, each with its address and a card of --card; a UID left out is --uid "
           "with its last byte set to the address")
        ->type_name("ADDR[=UID],...")
        ->check(CLI::Validator(
            [&options](std::string &bus) {
                std::vector<BusReader> readers;
                std::string mistake = ParseBus(bus, readers);
                for (const BusReader &reader : readers)
                    if (mistake.empty() && reader.uid && !options.card)
                        mistake = "a UID needs a card; --card none has none";
                return mistake;
            },
            ""))
        ->excludes(address)
        ->excludes(load)
        ->excludes(save)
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
    app.add_flag("--counts", options.counts,
                 "on exit, print the requests, bytes and authentication attempts served on standard error")
        ->group("Line");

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
    app.add_option("--delay-every", faults.delayEvery, "with --delay: only before every Nth reply")
        ->type_name("N")
        ->group("Faults");
    app.add_option("--auth-fail-delay", options.authFailDelayMs,
                   "answer a failed authentication MS milliseconds late, as some cards do")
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
