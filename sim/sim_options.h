// The emulator's options: quelt-sim's command line, `quelt sim`, and the same words in QUELT_SIM_ARGS for the
// stand-in packet library.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "sim/reader.h"

namespace CLI {
class App;
}

namespace quelt::sim {

// Words the options do not take; its message is ready for the user.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One reader of a --bus: its address and, when given, its card's UID.
struct BusReader {
    std::uint8_t address = 0;
    std::optional<std::vector<std::uint8_t>> uid;
};

struct SimOptions {
    std::optional<CardKind> card = CardKind::Classic1K;  // none: no card in the field
    std::optional<std::vector<std::uint8_t>> uid;
    std::optional<std::uint8_t> sak;  // none: the kind's, or the loaded dump's
    bool gen2 = false;  // block 0 is written as any data block (a "magic" card of the second generation)
    std::string loadPath;
    std::string savePath;
    std::string linkPath;
    ReaderIdentity identity;
    std::vector<BusReader> bus;  // empty: one reader, at identity.address
    std::uint32_t baud = 0;      // 0: no pacing, and the host's rate is not checked
    FaultOptions faults;
    unsigned authFailDelayMs = 0;  // a failed authentication is answered this much later, as some cards do
    bool log = false;
    bool counts = false;  // on exit, what the readers carried out, on standard error
};

// Declares every emulator option on `app`, in the groups Card, Reader, Line and Faults; a parse of `app`
// stores them in `options`, which must outlive it. Mistakes surface as CLI::ParseError.
void AddSimOptions(CLI::App &app, SimOptions &options);

// Both throw UsageError, with CLI11's message, for words the options do not take.
SimOptions ParseOptions(const std::vector<std::string> &words);
// The same from one line of words, as QUELT_SIM_ARGS or a tool's option holds them; quotes group words.
SimOptions ParseSimArgs(const std::string &line);

}  // namespace quelt::sim
