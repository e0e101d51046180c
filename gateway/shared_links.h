// Readers on one line, a multi-drop bus (one port, a reader at each address), share the line's link: a port
// opens once. The link's own lock keeps their exchanges apart.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "quelt.h"

namespace quelt::gateway {

// Why the last call on `link` failed, as the library words it (null: this thread's last open); "" for nothing.
std::string LastError(quelt_link *link);

class SharedLinks {
public:
    SharedLinks() = default;
    SharedLinks(const SharedLinks &) = delete;
    SharedLinks &operator=(const SharedLinks &) = delete;

    // The link of `port`: the one another reader holds, or opened now (with the receive time-out given); null
    // when the port cannot be opened, with why (as the library words it) in `failure`.
    quelt_link *Acquire(const std::string &port, unsigned baud, unsigned receiveTimeoutMs, std::string &failure);
    // Lets go of a link from Acquire; the last reader that lets go closes it, so that a port that went away is
    // opened afresh when it comes back.
    void Release(quelt_link *link);

private:
    struct Entry {
        std::string port;
        quelt_link *link;
        unsigned holders;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace quelt::gateway
