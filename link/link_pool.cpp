#include "link/link_pool.h"

#include <atomic>
#include <cstdint>

#include "link/packet.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace quelt {
namespace {

quelt_link gProcessLink;
quelt_link gPool[kLinkPoolSize];
std::atomic<bool> gInUse[kLinkPoolSize];

// Only ever changed in a fork() child, while the forking thread is the only one.
std::uint32_t gForkGeneration = 0;

#if !defined(_WIN32)
// Locks that threads of the parent held stay taken in the child: the child's copies are made free. The links
// themselves answer ERR_COMM from now on in this process, by their generation.
extern "C" void OnForkChild()
{
    ++gForkGeneration;
    gProcessLink.record.lock.resetInChild();
    gProcessLink.record.closing.store(0, std::memory_order_relaxed);  // a close of another thread: not here
    for (quelt_link &link : gPool) {
        link.record.lock.resetInChild();
        link.record.closing.store(0, std::memory_order_relaxed);
    }
    ResetPacketChannelInChild();
}

pthread_once_t gForkWatch = PTHREAD_ONCE_INIT;

extern "C" void RegisterForkHandler()
{
    pthread_atfork(nullptr, nullptr, OnForkChild);
}
#endif

}  // namespace

quelt_link *ProcessLink()
{
    return &gProcessLink;
}

quelt_link *AcquireLink()
{
    for (std::size_t i = 0; i < kLinkPoolSize; ++i) {
        bool expected = false;
        if (gInUse[i].compare_exchange_strong(expected, true, std::memory_order_acquire))
            return &gPool[i];
    }
    return nullptr;
}

bool LinkInUse(const quelt_link *link)
{
    // By address, not by pointer arithmetic: `link` may point anywhere.
    const auto at = reinterpret_cast<std::uintptr_t>(link);
    const auto first = reinterpret_cast<std::uintptr_t>(&gPool[0]);
    if (at < first || at >= first + sizeof gPool || (at - first) % sizeof(quelt_link) != 0)
        return false;
    return gInUse[(at - first) / sizeof(quelt_link)].load(std::memory_order_acquire);
}

void ReleaseLink(quelt_link *link)
{
    const std::size_t i = static_cast<std::size_t>(link - gPool);
    gInUse[i].store(false, std::memory_order_release);
}

void WatchForks()
{
#if !defined(_WIN32)
    pthread_once(&gForkWatch, RegisterForkHandler);
#endif
}

std::uint32_t ForkGeneration()
{
    return gForkGeneration;
}

}  // namespace quelt
