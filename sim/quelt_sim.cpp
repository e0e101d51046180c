// quelt-sim: a reader and its card on a pseudo-terminal, for developing and testing without hardware.
#include <cstdio>
#include <string>
#include <utility>

#include <CLI/CLI.hpp>

#include "sim/server/foreground.h"
#include "sim/sim_options.h"
#include "version/program_version.h"

namespace quelt::sim {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int Main(int argc, char **argv)
{
    SimOptions options;
    CLI::App app{
        "Emulates a MIFARE Classic reader and the card in its field on a pseudo-terminal. Prints the device "
        "path on the first line of standard output and serves the reader until SIGINT or SIGTERM. SIGUSR1 "
        "takes the card out of the field, SIGUSR2 puts it back.",
        "quelt-sim"};
    // As a table, in the help's columns, which the manual page takes up as its EXIT STATUS.
    std::string exitStatus = "Exit status:\n";
    for (const auto &[code, meaning] : {std::pair<int, const char *>{0, "stopped by a signal"},
                                        {kExitFailure, "the emulator cannot run"},
                                        {kExitUsage, "a usage error"}}) {
        std::string column = std::to_string(code);
        column.resize(30, ' ');
        exitStatus += "  " + column + meaning + "\n";
    }
    app.footer(exitStatus);
    AddSimOptions(app, options);
    // Wide enough that no option name ends where its description begins: the manual page is made from this help.
    app.get_formatter()->column_width(32);
    app.set_version_flag(
        "--version", [] { return ProgramVersion("quelt-sim"); }, "print the emulator's and the library's version");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion &version) {
        return app.exit(version);
    } catch (const CLI::ParseError &error) {
        std::fprintf(stderr, "quelt-sim: %s\nTry 'quelt-sim --help'.\n", error.what());
        return kExitUsage;
    }
    try {
        ServeInForeground(options);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "quelt-sim: %s\n", error.what());
        return kExitFailure;
    }
    return 0;
}

}  // namespace
}  // namespace quelt::sim

int main(int argc, char **argv)
{
    return quelt::sim::Main(argc, argv);
}
