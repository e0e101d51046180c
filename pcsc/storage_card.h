// Carries out the storage-card commands on the card in one reader's field: the UID, keys, authentication, and
// the block and value operations, each answered with its data and status word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "pcsc/apdu.h"
#include "pcsc/card_link.h"
#include "pcsc/key_store.h"

namespace quelt::pcsc {

constexpr std::size_t kMaxResponse = 16 * kBlockSize + 2;  // a whole 16-block sector and the status word

struct Response {
    std::array<std::uint8_t, kMaxResponse> bytes{};
    std::size_t length = 0;

    Response() = default;
    Response(const Response &) = delete;
    Response &operator=(const Response &) = delete;
    ~Response();  // overwrites what it held: blocks may hold keys

    void Finish(StatusWord status);  // appends the status word to the data
    void Answer(StatusWord status);  // the status word alone
};

// What came of a slot's operation, from a command to a presence poll.
enum class SlotResult {
    Ok,          // Presence: the card is there; PowerUp: the ATR is ready; Transmit: the response is ready
    NoCard,      // no card in the field (Transmit: it left, or another took its place)
    LinkFailed,  // the reader does not answer: unplugged, or a dead line
};

// `card` is the card the application was given; `session` drives it; `keys` are the reader's volatile keys.
SlotResult RunCommand(const Command &command, const CardIdentity &card, CardLink &session, VolatileKeys &keys,
                      Response &response);

}  // namespace quelt::pcsc
