// The middle of a set of measurements: the upper one of the two for an even count, 0 for none.
#pragma once

#include <algorithm>
#include <vector>

namespace quelt::bench {

inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace quelt::bench
