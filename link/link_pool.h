// Where links live: the one process-wide link of the MF_ functions, and a fixed pool of link objects for
// quelt_open, all in static storage, so the library never allocates.
#pragma once

#include <cstddef>

#include "link/comm_link.h"

struct quelt_link {
    quelt::CommLink record;
};

namespace quelt {

constexpr std::size_t kLinkPoolSize = 64;

quelt_link *ProcessLink();
// A free link of the pool, now in use; null when every one is.
quelt_link *AcquireLink();
// Whether `link` is a link of the pool that is in use: false once it was given back.
bool LinkInUse(const quelt_link *link);
// Gives a closed link back to the pool.
void ReleaseLink(quelt_link *link);

// Links opened before a fork() belong to the parent. Called before every open; the generation a link records
// at its open tells, after a fork, whether it was opened by this process.
void WatchForks();
std::uint32_t ForkGeneration();

}  // namespace quelt
