// The fuzz targets' one assertion: a broken rule aborts with its name, so libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace quelt::fuzz {

inline void Expect(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz oracle: %s\n", what);
        std::abort();
    }
}

}  // namespace quelt::fuzz
