/*
 * Measures what the library costs by running a separate program and reading what that program, or
 * callgrind, reports. CountAllocations starts it directly and parses the one JSON line it takes
 * from it. CountInstructions runs it four times under callgrind, two modes at two command counts,
 * ReadCallgrind sums each output file, and the differences between long and short runs give the
 * cost per command. A run that fails leaves its flag false and its figures at zero, so the flag
 * has to be tested before the figures are used.
 */
#include "bench/memory.h"

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bench/child_process.h"

namespace quelt::bench {
namespace {

struct CallgrindTotals {
    bool ok = false;
    long long library = 0;  // self cost of functions in libquelt.so
    long long total = 0;
};

// Sums the self cost (Ir) of every function, and of those in libquelt.so apart, from an uncompressed callgrind
// output file (--compress-strings=no --compress-pos=no). The cost line right after a "calls=" line is the
// inclusive cost of that call and belongs to the callee, so it is skipped.
CallgrindTotals ReadCallgrind(const std::string &file)
{
    // ok turns true only once a cost line has been added, so a file that can't be opened or holds
    // no costs reads as a failed run.
    CallgrindTotals totals;
    std::ifstream in(file);
    std::string line;
    std::string object;
    bool inLibrary = false;
    bool skipNext = false;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        // The match is anchored at the start of the line, so the "cob=" and "cfn=" lines that name
        // a callee don't change the current object or function.
        if (line.rfind("ob=", 0) == 0) {
            object = line.substr(3);
            continue;
        }
        if (line.rfind("fn=", 0) == 0) {
            inLibrary = object.find("libquelt.so") != std::string::npos;
            continue;
        }
        // For example "16 400", "calls=1 50", "16 900" adds 400 and leaves out the 900, which is
        // counted under the called function.
        if (line.rfind("calls=", 0) == 0) {
            skipNext = true;
            continue;
        }
        // Cost lines begin with a digit only because positions are uncompressed; relative ones
        // could begin with "+", "-" or "*".
        if (line[0] >= '0' && line[0] <= '9') {
            if (skipNext) {
                skipNext = false;
                continue;
            }
            std::istringstream fields(line);
            long long position = 0;
            long long cost = 0;
            if (fields >> position >> cost) {
                totals.total += cost;
                if (inLibrary)
                    totals.library += cost;
                totals.ok = true;
            }
        }
    }
    return totals;
}

CallgrindTotals RunCallgrind(const std::string &allocProgram, const std::string &port, long commands,
                             const std::string &mode, const std::string &outFile)
{
    // Uncompressed strings matter too: otherwise a repeated object name is written as a bare
    // number and the search for libquelt.so misses it.
    ChildProcess valgrind({"/usr/bin/valgrind", "--tool=callgrind", "--quiet", "--compress-strings=no",
                           "--compress-pos=no", "--log-file=" + outFile + ".log",
                           "--callgrind-out-file=" + outFile, allocProgram, port, std::to_string(commands), mode});
    if (!valgrind.started())
        return {};
    valgrind.readLine();
    if (valgrind.wait() != 0)
        return {};
    return ReadCallgrind(outFile);
}

}  // namespace

AllocationCount CountAllocations(const std::string &allocProgram, const std::string &port, long commands)
{
    AllocationCount count;
    ChildProcess child({allocProgram, port, std::to_string(commands)});
    std::string line = child.readLine();
    child.wait();
    // With exceptions turned off, an empty or malformed line gives a discarded value, and the
    // count goes back with ran false.
    nlohmann::json result = nlohmann::json::parse(line, nullptr, false);
    if (result.is_discarded() || !result.contains("allocations"))
        return count;
    count.ran = true;
    count.commands = result["commands"];
    count.allocations = result["allocations"];
    count.failures = result["failures"];
    return count;
}

InstructionCount CountInstructions(const std::string &allocProgram, const std::string &port,
                                   const std::string &workDir)
{
    // If start-up costs 5,000,000 and a read 200, the runs total 5,200,000 and 5,600,000; the
    // difference of 400,000 over 2000 extra reads gives 200 again.
    constexpr long kShort = 1000;
    constexpr long kLong = 3000;
    InstructionCount count;
    std::map<std::string, CallgrindTotals> runs;
    for (const char *mode : {"reads", "all"})
        for (long n : {kShort, kLong})
            runs[std::string(mode) + std::to_string(n)] =
                RunCallgrind(allocProgram, port, n, mode, workDir + "/callgrind." + mode + std::to_string(n));
    // Each figure needs both runs of its mode, so one failed run drops the whole result.
    for (const auto &[name, totals] : runs)
        if (!totals.ok)
            return count;
    const double extra = kLong - kShort;
    const CallgrindTotals &r1 = runs["reads" + std::to_string(kShort)];
    const CallgrindTotals &r2 = runs["reads" + std::to_string(kLong)];
    const CallgrindTotals &a1 = runs["all" + std::to_string(kShort)];
    const CallgrindTotals &a2 = runs["all" + std::to_string(kLong)];
    count.ran = true;
    count.libraryPerRead = static_cast<double>(r2.library - r1.library) / extra;
    count.totalPerRead = static_cast<double>(r2.total - r1.total) / extra;
    count.libraryPerCommand = static_cast<double>(a2.library - a1.library) / extra;
    return count;
}

}  // namespace quelt::bench
