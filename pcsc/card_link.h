// The card in one reader's field as the driver drives it: the engine's card session (card/card_session.h), driven
// command by command, so that the card is found and selected by the library's scan (both cascade levels), its
// sectors opened with the keys the application names, and the keys seen to open a sector remembered for the
// trailer checks. What is the driver's own stays here: the outcomes its status words are made of, and when the
// card last answered, which spares the presence poll an exchange.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "card/card_session.h"
#include "mifare/card_layout.h"
#include "pcsc/key_store.h"
#include "quelt.h"

namespace quelt::pcsc {

using mifare::Key;
using mifare::KeyType;

struct CardIdentity {
    std::array<std::uint8_t, 7> uid{};
    std::size_t uidLength = 0;  // 4 or 7
    std::array<std::uint8_t, 2> atqa{};
    std::uint8_t sak = 0;

    bool SameCard(const CardIdentity &other) const;
};

enum class Outcome {
    Ok,
    Refused,     // the card or the reader refused; status() is the reader's byte
    NoCard,      // no card answered
    LinkFailed,  // no valid reply from the reader
};

using card::ValueOperation;

class CardLink {
public:
    using Clock = std::chrono::steady_clock;

    // A link to start over on: a new engine session, which knows nothing of the card or of the key the reader
    // holds.
    void Attach(quelt_link *link, unsigned address);

    // Wakes, identifies and selects the card in the field (halted cards too).
    Outcome Find(CardIdentity &card);
    // Reads the open sector's trailer, which the session may always read: tells whether the card still
    // answers without changing its state.
    Outcome Probe();
    // Loads the key into the reader unless it holds it already (`key` is the volatile key's bytes, null for the
    // reader's own store, slot `choice.number`), then authenticates the sector of `block` of the card Find found.
    Outcome Authenticate(KeyType type, unsigned block, const KeyChoice &choice, const Key *key);
    // `count` blocks from `block`, any number the caller's buffer holds; frames of at most 15 blocks.
    Outcome Read(unsigned block, unsigned count, std::uint8_t *out);
    // At most 15 blocks, in one frame, so that the card writes all of them or none.
    Outcome Write(unsigned block, unsigned count, const std::uint8_t *in);
    // The value operation on `block` into the card's transfer buffer, then the transfer to `target`.
    Outcome ValueAndTransfer(ValueOperation operation, unsigned block, std::int32_t operand, unsigned target);
    Outcome StoreReaderKey(unsigned number, const std::uint8_t *key);

    // The driver's side of ending the card's session: the card must be selected again before authenticating.
    void EndSession();

    bool selected() const { return session_ && session_->selected(); }
    std::optional<std::size_t> openSector() const;
    // The key the open sector was authenticated with, and its bytes where the driver has them (a volatile key;
    // a key of the reader's own store never leaves the reader).
    KeyType openKeyType() const { return session_->openKeyType(); }
    std::optional<Key> openKeyBytes() const { return session_->openKeyBytes(); }
    // The keys seen to authenticate on `sector` of the card selected now (volatile keys): what a trailer read
    // hides of them is known all the same. Forget() drops the sector's, once its trailer changed.
    mifare::SectorKeys KnownKeys(std::size_t sector) const;
    void Forget(std::size_t sector);
    int status() const { return status_; }
    // Whether the card answered within `age`.
    bool AnsweredWithin(Clock::duration age) const { return answered_ && Clock::now() - lastAnswer_ < age; }

private:
    // What a status means for the card; `touchesCard` says whether the command reached the card at all.
    Outcome Take(int status, bool touchesCard);

    std::optional<card::CardSession> session_;
    int status_ = 0;
    bool answered_ = false;
    Clock::time_point lastAnswer_{};
};

}  // namespace quelt::pcsc
