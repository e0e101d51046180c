// Heap allocations made by the library during many commands, and the instructions its own code spends per
// exchange, both from the quelt-bench-alloc program run against the responder.
#pragma once

#include <string>

namespace quelt::bench {

struct AllocationCount {
    bool ran = false;
    long commands = 0;
    long allocations = 0;
    long failures = 0;
};

// quelt-bench-alloc PORT COMMANDS: every command export in turn.
AllocationCount CountAllocations(const std::string &allocProgram, const std::string &port, long commands);

struct InstructionCount {
    bool ran = false;
    double libraryPerRead = 0;     // instructions executed in libquelt.so itself per MF_Read
    double totalPerRead = 0;       // the same, with the C library and everything else the call runs
    double libraryPerCommand = 0;  // per command, every export in turn
};

// Runs the program under callgrind twice with different command counts; the difference divided by the extra
// commands leaves out start-up and set-up.
InstructionCount CountInstructions(const std::string &allocProgram, const std::string &port,
                                   const std::string &workDir);

}  // namespace quelt::bench
