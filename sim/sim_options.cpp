#include "sim_options.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

namespace quelt::sim {
namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

unsigned long long ParseNumber(const std::string &option, const std::string &text, unsigned long long max)
{
    errno = 0;
    char *end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || text[0] == '-' || *end != '\0' || errno == ERANGE || value > max)
        throw UsageError(option + ": '" + text + "' is not a number from 0 to " + std::to_string(max));
    return value;
}

std::vector<std::uint8_t> ParseHexOption(const std::string &option, const std::string &text,
                                         std::initializer_list<std::size_t> digitCounts)
{
    std::vector<std::uint8_t> bytes;
    bool sizeOk = false;
    for (std::size_t digits : digitCounts)
        sizeOk = sizeOk || text.size() == digits;
    if (!sizeOk || !ParseHex(text, bytes)) {
        std::string counts;
        for (std::size_t digits : digitCounts)
            counts += (counts.empty() ? "" : " or ") + std::to_string(digits);
        throw UsageError(option + ": '" + text + "' is not " + counts + " hex digits");
    }
    return bytes;
}

}  // namespace

bool ParseHex(const std::string &text, std::vector<std::uint8_t> &bytes)
{
    if (text.size() % 2 != 0)
        return false;
    std::vector<std::uint8_t> parsed;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        parsed.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    bytes = std::move(parsed);
    return true;
}

SimOptions ParseOptions(const std::vector<std::string> &words)
{
    SimOptions options;
    using Handler = std::function<void(const std::string &option, const std::string &value)>;
    const std::map<std::string, Handler> withValue = {
        {"--card",
         [&](const std::string &option, const std::string &value) {
             static const std::map<std::string, std::optional<CardKind>> kinds = {
                 {"mini", CardKind::Mini}, {"1k", CardKind::Classic1K}, {"4k", CardKind::Classic4K}, {"none", {}}};
             auto kind = kinds.find(value);
             if (kind == kinds.end())
                 throw UsageError(option + ": '" + value + "' is not one of mini, 1k, 4k, none");
             options.card = kind->second;
         }},
        {"--uid",
         [&](const std::string &option, const std::string &value) {
             options.uid = ParseHexOption(option, value, {8, 14});
             if ((*options.uid)[0] == kCascadeTag)
                 throw UsageError(option + ": a UID cannot begin with 88, the cascade tag");
         }},
        {"--load", [&](const std::string &, const std::string &value) { options.loadPath = value; }},
        {"--save", [&](const std::string &, const std::string &value) { options.savePath = value; }},
        {"--link", [&](const std::string &, const std::string &value) { options.linkPath = value; }},
        {"--address",
         [&](const std::string &option, const std::string &value) {
             options.identity.address = static_cast<std::uint8_t>(ParseNumber(option, value, 255));
         }},
        {"--version-text",
         [&](const std::string &option, const std::string &value) {
             if (value.size() > 254)
                 throw UsageError(option + ": a reply holds at most 254 characters of text");
             options.identity.versionText = value;
         }},
        {"--serial",
         [&](const std::string &option, const std::string &value) {
             std::vector<std::uint8_t> serial = ParseHexOption(option, value, {16});
             std::copy(serial.begin(), serial.end(), options.identity.serial.begin());
         }},
        {"--baud",
         [&](const std::string &option, const std::string &value) {
             options.baud = static_cast<std::uint32_t>(ParseNumber(option, value, 100000000));
             if (options.baud == 0)
                 throw UsageError(option + ": the rate must be above 0");
         }},
        {"--noise",
         [&](const std::string &option, const std::string &value) {
             options.faults.noise = static_cast<unsigned>(ParseNumber(option, value, 1000));
         }},
        {"--corrupt-every",
         [&](const std::string &option, const std::string &value) {
             options.faults.corruptEvery = static_cast<unsigned>(ParseNumber(option, value, 1000000));
         }},
        {"--drop-every",
         [&](const std::string &option, const std::string &value) {
             options.faults.dropEvery = static_cast<unsigned>(ParseNumber(option, value, 1000000));
         }},
        {"--delay",
         [&](const std::string &option, const std::string &value) {
             options.faults.delayMs = static_cast<unsigned>(ParseNumber(option, value, 600000));
         }},
        {"--random-faults",
         [&](const std::string &option, const std::string &value) {
             char *end = nullptr;
             double p = std::strtod(value.c_str(), &end);
             if (value.empty() || *end != '\0' || !(p >= 0 && p <= 1))
                 throw UsageError(option + ": '" + value + "' is not a probability from 0 to 1");
             options.faults.randomProbability = p;
         }},
        {"--seed",
         [&](const std::string &option, const std::string &value) {
             options.faults.seed = ParseNumber(option, value, ~0ull);
         }},
    };
    const std::map<std::string, std::function<void()>> flags = {
        {"--empty-frames", [&] { options.faults.emptyFrames = true; }},
        {"--alt-start", [&] { options.faults.altStart = true; }},
        {"--log", [&] { options.log = true; }},
        {"--help", [&] { options.help = true; }},
        {"-h", [&] { options.help = true; }},
    };

    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string word = words[i];
        std::string value;
        bool inlineValue = false;
        if (std::size_t equals = word.find('='); word.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = word.substr(equals + 1);
            word.resize(equals);
            inlineValue = true;
        }
        if (auto flag = flags.find(word); flag != flags.end()) {
            if (inlineValue)
                throw UsageError(word + " takes no value");
            flag->second();
        } else if (auto option = withValue.find(word); option != withValue.end()) {
            if (!inlineValue) {
                if (i + 1 >= words.size())
                    throw UsageError(word + " needs a value");
                value = words[++i];
            }
            option->second(word, value);
        } else {
            throw UsageError("unknown option '" + words[i] + "'");
        }
    }
    if (!options.card && (options.uid || !options.loadPath.empty()))
        throw UsageError(std::string(options.uid ? "--uid" : "--load") + " needs a card; --card none has none");
    if (!options.card && !options.savePath.empty())
        throw UsageError("--save needs a card; --card none has none");
    return options;
}

SimOptions ParseSimArgs(const std::string &line) { return ParseOptions(SplitWords(line)); }

std::vector<std::string> SplitWords(const std::string &line)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
            else if (c == '\\' && quote == '"' && i + 1 < line.size())
                word += line[++i];
            else
                word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            inWord = true;
        } else if (c == '\\') {
            if (i + 1 >= line.size())
                throw UsageError("a backslash ends the words");
            word += line[++i];
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote != 0)
        throw UsageError(std::string("a quote (") + quote + ") is not closed");
    if (inWord)
        words.push_back(word);
    return words;
}

std::string UsageText()
{
    return R"(Usage: quelt-sim [OPTION]...
Emulates a MIFARE Classic reader and the card in its field on a pseudo-terminal. Prints the device path on the
first line of standard output and serves the reader until SIGINT or SIGTERM.

Card:
  --card mini|1k|4k|none  the card in the field (default 1k)
  --uid HEX               its UID, 8 or 14 hex digits (default DEADBEEF)
  --load FILE             load the card from a dump: .bin/.mfd, .eml or .json
  --save FILE             save the card to a dump on exit, format by extension
Reader:
  --address N             bus address, 0 to 255 (default 0)
  --version-text TEXT     firmware version text (default "quelt-sim 1.0")
  --serial HEX            serial number, 16 hex digits
Line:
  --link PATH             also make a symlink to the device at PATH
  --baud N                pace every byte at 10 bits per byte at N baud, both ways (default: no pacing)
  --log                   print each request and reply in hex on standard error
Faults:
  --noise N               N noise bytes before each reply
  --corrupt-every N       flip a bit of the check byte of every Nth reply
  --drop-every N          no reply to every Nth request
  --empty-frames          a zero-length frame before each reply
  --alt-start             replies start with 0xA2
  --delay MS              wait MS milliseconds before each reply
  --random-faults P       each reply gets one fault drawn at random with probability P
  --seed S                seed of those draws (default 1)
  --help                  this text

Exit status: 0 when stopped by a signal, 1 when the emulator cannot run, 2 for a usage error.
)";
}

}  // namespace quelt::sim
