// The one pattern every reader and card command follows: fill a payload, run one exchange, return the reader's
// status, copy data out only on success.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/exchange.h"
#include "link/link_pool.h"
#include "protocol/blocks.h"
#include "quelt.h"

// Every exported function: C linkage, the platform's calling convention, an int status.
#define QUELT_COMMAND extern "C" QUELT_EXPORT int QUELT_CALL

namespace quelt {

// A request payload: the command code, then its parameter bytes; each byte argument keeps its low 8 bits.
class Payload {
public:
    explicit Payload(std::uint8_t command) { add(command); }

    Payload &add(unsigned byte)
    {
        if (count_ < kMaxPayload)
            bytes_[count_++] = static_cast<std::uint8_t>(byte & 0xFF);
        return *this;
    }

    Payload &add(const unsigned char *bytes, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
            add(bytes[i]);
        return *this;
    }

    const std::uint8_t *bytes() const { return bytes_; }
    std::uint8_t size() const { return count_; }

private:
    std::uint8_t bytes_[kMaxPayload];
    std::uint8_t count_ = 0;
};

// The reply data after the reader's status byte.
struct Reply {
    std::uint8_t data[kMaxPayload];
    std::uint8_t length = 0;

    // Copies the first `count` data bytes to `out`; false, writing nothing, when the reply holds fewer.
    bool copyTo(unsigned char *out, std::size_t count) const
    {
        if (count > length)
            return false;
        for (std::size_t i = 0; i < count; ++i)
            out[i] = data[i];
        return true;
    }
};

// A caller's null pointer is refused before anything is sent: a crash here would take the caller's process down.
template <typename... Pointers> bool AnyNull(const Pointers *...pointers)
{
    return ((pointers == nullptr) || ...);
}

// The link as a call found it on entry. A call of several exchanges makes each through it: were the link closed
// and its object handed out again between two of them, the rest would return ERR_PARAM, not run on that port.
struct LinkCall {
    explicit LinkCall(quelt_link *link) : record(link->record), generation(LinkGeneration(link->record)) {}
    CommLink &record;
    const std::uint32_t generation;
};

// Returns the status widened without sign extension (0 to 255).
inline int ExchangeCommand(const LinkCall &call, unsigned address, const Payload &payload, Reply &reply)
{
    return ExchangeWithStatus(call.record, call.generation, static_cast<std::uint8_t>(address), payload.bytes(),
                              payload.size(), reply.data, &reply.length);
}

inline int ExchangeCommand(quelt_link *link, unsigned address, const Payload &payload, Reply &reply)
{
    return ExchangeCommand(LinkCall(link), address, payload, reply);
}

// For commands that hand the caller nothing but the status.
inline int ExchangeCommand(quelt_link *link, unsigned address, const Payload &payload)
{
    Reply ignored;
    return ExchangeCommand(link, address, payload, ignored);
}

}  // namespace quelt
