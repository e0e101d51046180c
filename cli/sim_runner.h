// `quelt sim`: the emulator in the foreground, taking quelt-sim's own options.
#pragma once

#include "commands.h"

namespace quelt::cli {

void AddSimCommand(CLI::App &app, CommandTable &table);

}  // namespace quelt::cli
