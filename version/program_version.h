// What every program of the project prints for --version: its own version, and the version text of the libquelt
// it runs with, so that a report from the field names both.
#pragma once

#include <string>

namespace quelt {

// "quelt-sim 1.0.0\nlibquelt QUELT API v1.0": a line each, no newline at the end.
std::string ProgramVersion(const std::string &program);

// For programs that read their own arguments: with a lone --version, prints ProgramVersion and returns true.
bool PrintVersionIfAsked(int argc, char **argv, const std::string &program);

}  // namespace quelt
