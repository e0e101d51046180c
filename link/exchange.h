// One request frame out, one validated reply in, over whichever transport the link's open chose.
#pragma once

#include <cstdint>

#include "link/comm_link.h"
#include "protocol/frame.h"

namespace quelt {

// The stack area of one exchange: first the request frame, then the reply payload and its check byte.
struct ExchangeArea {
    std::uint8_t bytes[kMaxFrame];
};

// Sends `length` payload bytes to `address` on `link` and receives the reply, holding the link's lock throughout.
// `generation`: the link's as the call found it on entry (LinkGeneration). Returns STATUS_OK with the reply's m
// payload bytes (1 to 255) at area.bytes and m in replyLength, ERR_FRAME / ERR_COMM, or ERR_PARAM, sending
// nothing, when the link was given back since.
int ExchangeFrame(CommLink &link, std::uint32_t generation, std::uint8_t address, const std::uint8_t *payload,
                  std::uint8_t length, ExchangeArea &area, std::uint8_t &replyLength);

// The command form: returns the reader's status byte (0 to 255) and hands over the data after it (m - 1 bytes,
// `data` must hold 254), or ERR_FRAME / ERR_COMM / ERR_PARAM with both outputs untouched.
int ExchangeWithStatus(CommLink &link, std::uint32_t generation, std::uint8_t address, const std::uint8_t *payload,
                       std::uint8_t length, std::uint8_t *data, std::uint8_t *dataLength);

}  // namespace quelt
