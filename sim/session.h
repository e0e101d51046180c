// One running emulator as its options describe it: the reader and its card (or, with --bus, several readers
// on one line), the faults, the log and the save on exit. The quelt-sim program and the stand-in packet
// library each run one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/emulator.h"
#include "sim/faults.h"
#include "sim/sim_options.h"

namespace quelt::sim {

class SimSession {
public:
    // Loads the card the options name and checks that --save can write its file; throws FileError or
    // UsageError before anything runs.
    explicit SimSession(const SimOptions &options);

    // One whole request frame in; false when no reader answers, else the reply as it goes on the line.
    bool Serve(const std::vector<std::uint8_t> &request, WireReply &reply);

    // Takes the card out of the field or puts it back (see Reader::SetCardInField), noted in the log.
    void SetCardInField(bool inField);

    // Saves the card where --save asked; throws FileError. Does nothing without --save.
    void Save() const;

    // What was served, every reader together: "requests 1947 (20432 bytes), replies 1947 (15576 bytes),
    // authentications 412 (380 failed)". Bytes are whole frames as they travel on the line.
    std::string CountsReport() const;

    const SimOptions &options() const { return options_; }
    // The reader, or the first reader of a bus.
    const Emulator &emulator() const { return stations_.front().emulator; }

private:
    // One reader on the line, with the faults of its own replies ("every Nth" counts its own requests).
    struct Station {
        Emulator emulator;
        FaultInjector faults;
    };

    SimOptions options_;
    std::vector<Station> stations_;
    std::uint64_t bytesHeard_ = 0;
    std::uint64_t replies_ = 0;
    std::uint64_t bytesSent_ = 0;
};

}  // namespace quelt::sim
