// One running emulator as its options describe it: the reader and its card, the faults, the log and the save
// on exit. The quelt-sim program and the stand-in packet library each run one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "emulator.h"
#include "faults.h"
#include "sim_options.h"

namespace quelt::sim {

class SimSession {
public:
    // Loads the card the options name and checks that --save can write its file; throws FileError or
    // UsageError before anything runs.
    explicit SimSession(const SimOptions &options);

    // One whole request frame in; false when the reader stays silent, else the reply as it goes on the line.
    bool Serve(const std::vector<std::uint8_t> &request, WireReply &reply);

    // Takes the card out of the field or puts it back (see Reader::SetCardInField), noted in the log.
    void SetCardInField(bool inField);

    // Saves the card where --save asked; throws FileError. Does nothing without --save.
    void Save() const;

    const SimOptions &options() const { return options_; }
    const Emulator &emulator() const { return emulator_; }

private:
    SimOptions options_;
    Emulator emulator_;
    FaultInjector faults_;
};

}  // namespace quelt::sim
