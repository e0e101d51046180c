// The emulator in the foreground, as quelt-sim and `quelt sim` serve it: the device path on the first line of
// standard output, then every request until SIGINT or SIGTERM, then the card saved where --save asked. SIGUSR1
// takes the card out of the field, SIGUSR2 puts it back.
#pragma once

#include "sim/sim_options.h"

namespace quelt::sim {

// Throws what PtyServer throws, and std::runtime_error when the device path cannot be written out.
void ServeInForeground(const SimOptions &options);

}  // namespace quelt::sim
