// The emulator's options: quelt-sim's command line, and the same words in QUELT_SIM_ARGS for the stand-in
// packet library.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "card_layout.h"
#include "faults.h"
#include "reader.h"

namespace quelt::sim {

// A word the options do not take; its message is ready for the user.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct SimOptions {
    std::optional<CardKind> card = CardKind::Classic1K;  // none: no card in the field
    std::optional<std::vector<std::uint8_t>> uid;
    std::string loadPath;
    std::string savePath;
    std::string linkPath;
    ReaderIdentity identity;
    std::uint32_t baud = 0;  // 0: no pacing
    FaultOptions faults;
    bool log = false;
    bool help = false;
};

SimOptions ParseOptions(const std::vector<std::string> &words);
// The same from one line of words, as QUELT_SIM_ARGS or a tool's option holds them.
SimOptions ParseSimArgs(const std::string &line);

// Splits a line into words as a shell would for plain words: blanks separate, single and double quotes group,
// a backslash takes the next character as it is.
std::vector<std::string> SplitWords(const std::string &line);

std::string UsageText();

// Parses hex digits (no separators) into bytes; false if the text is not an even run of hex digits.
bool ParseHex(const std::string &text, std::vector<std::uint8_t> &bytes);

}  // namespace quelt::sim
