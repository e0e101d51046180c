#include "version/program_version.h"

#include <cstdio>
#include <cstring>

#include "quelt.h"

namespace quelt {

std::string ProgramVersion(const std::string &program)
{
    char library[32] = {};
    MF_GetDLL_Ver(library);
    return program + " " QUELT_PROJECT_VERSION "\nlibquelt " + library;
}

bool PrintVersionIfAsked(int argc, char **argv, const std::string &program)
{
    if (argc != 2 || std::strcmp(argv[1], "--version") != 0)
        return false;
    std::printf("%s\n", ProgramVersion(program).c_str());
    return true;
}

}  // namespace quelt
