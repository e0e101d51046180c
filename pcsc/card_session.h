// The card in one reader's field, driven over that reader's link: found and selected by the library's scan
// (both cascade levels), and followed through its states, so that the driver knows which sector is open and
// when the card must be selected again. A card that refuses anything goes back to idle, and so does the
// driver's view of it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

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
    // The four UID bytes authentication takes: all of a 4-byte UID, the last four of a 7-byte one.
    const std::uint8_t *AuthenticationUid() const { return uid.data() + uidLength - 4; }
};

enum class Outcome {
    Ok,
    Refused,     // the card or the reader refused; status() is the reader's byte
    NoCard,      // no card answered
    LinkFailed,  // no valid reply from the reader
};

enum class ValueOperation { Decrement = 0, Increment = 1, Restore = 2 };  // the reader's operation numbers

class CardSession {
public:
    using Clock = std::chrono::steady_clock;

    // A link to start over on: nothing is known of the card or of the key the reader holds.
    void Attach(quelt_link *link, unsigned address);

    // Wakes, identifies and selects the card in the field (halted cards too).
    Outcome Find(CardIdentity &card);
    // Reads the open sector's trailer, which the session may always read: tells whether the card still
    // answers without changing its state.
    Outcome Probe();
    // Loads the key into the reader unless it holds it already (`key` is the volatile key's bytes, null for the
    // reader's own store), then authenticates the sector of `block`.
    Outcome Authenticate(const CardIdentity &card, KeyType type, unsigned block, const KeyChoice &choice,
                         const Key *key);
    // `count` blocks from `block`, any number the caller's buffer holds; frames of at most 15 blocks.
    Outcome Read(unsigned block, unsigned count, std::uint8_t *out);
    // At most 15 blocks, in one frame, so that the card writes all of them or none.
    Outcome Write(unsigned block, unsigned count, const std::uint8_t *in);
    // The value operation on `block` into the card's transfer buffer, then the transfer to `target`.
    Outcome ValueAndTransfer(ValueOperation operation, unsigned block, std::int32_t operand, unsigned target);
    Outcome StoreReaderKey(unsigned number, const std::uint8_t *key);

    // The driver's side of ending the card's session: the card must be selected again before authenticating.
    void EndSession();

    bool selected() const { return selected_; }
    const std::optional<std::size_t> &openSector() const { return openSector_; }
    // The key the open sector was authenticated with, and its bytes where the driver has them (a volatile key;
    // a key of the reader's own store never leaves the reader).
    KeyType openKeyType() const { return openKeyType_; }
    const std::optional<Key> &openKeyBytes() const { return openKeyBytes_; }
    // A volatile key seen to authenticate as `type` on `sector` of the card selected now, if any: what a
    // trailer read hides of that key is known all the same. Forget() drops the sector's, once its trailer changed.
    const std::optional<Key> &KnownKey(std::size_t sector, KeyType type) const;
    void Forget(std::size_t sector);
    int status() const { return status_; }
    // Whether the card answered within `age`.
    bool AnsweredWithin(Clock::duration age) const { return answered_ && Clock::now() - lastAnswer_ < age; }

private:
    // What a status means for the card; `touchesCard` says whether the command reached the card at all.
    Outcome Take(int status, bool touchesCard);

    quelt_link *link_ = nullptr;
    unsigned address_ = 0;
    bool selected_ = false;
    std::optional<std::size_t> openSector_;
    KeyType openKeyType_ = KeyType::A;
    std::optional<Key> openKeyBytes_;
    CardIdentity keysOf_{};                                      // the card the known keys are of
    std::array<std::array<std::optional<Key>, 2>, 40> known_{};  // by sector: key A, key B
    std::optional<KeyChoice> readerKey_;
    int status_ = 0;
    bool answered_ = false;
    Clock::time_point lastAnswer_{};
};

}  // namespace quelt::pcsc
