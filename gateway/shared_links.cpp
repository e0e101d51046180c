#include "gateway/shared_links.h"

#include <algorithm>

namespace quelt::gateway {

std::string LastError(quelt_link *link)
{
    char text[512] = "";
    if (quelt_last_error(link, text, sizeof text) != STATUS_OK)
        return "";
    return text;
}

quelt_link *SharedLinks::Acquire(const std::string &port, unsigned baud, unsigned receiveTimeoutMs,
                                 std::string &failure)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry &e) { return e.port == port; });
    if (found != entries_.end()) {
        ++found->holders;
        return found->link;
    }
    quelt_link *link = nullptr;
    // The receive time-out is in force from the start: over the network it bounds the connect as well.
    if (quelt_open_with_timeout(port.c_str(), baud, receiveTimeoutMs, &link) != STATUS_OK) {
        failure = LastError(nullptr);  // this thread's open: asked before another open on it
        return nullptr;
    }
    entries_.push_back({port, link, 1});
    return link;
}

void SharedLinks::Release(quelt_link *link)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry &e) { return e.link == link; });
    if (found == entries_.end() || --found->holders > 0)
        return;
    quelt_close(link);
    entries_.erase(found);
}

}  // namespace quelt::gateway
