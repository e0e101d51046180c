// One MIFARE Classic card: its memory and identity (what a dump holds), its ISO/IEC 14443-3 state, and the
// MIFARE operations a reader runs on it once a sector is authenticated.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "mifare/access_conditions.h"
#include "mifare/card_image.h"
#include "mifare/card_layout.h"
#include "mifare/value_block.h"
#include "protocol/reader_status.h"

namespace quelt::sim {

// The emulator speaks the card library's vocabulary: kinds, images, keys, access conditions, statuses.
using namespace quelt::mifare;

enum class CardState { Off, Idle, Ready, Active, Halt };
enum class ValueOperation { Decrement, Increment, Restore };
// A genuine card's block 0 is read-only; a card of the second "magic" generation writes it as any data block
// and from then on answers with the UID, SAK and ATQA it holds.
enum class BlockZero { ReadOnly, Writable };

class Card {
public:
    explicit Card(CardImage image, BlockZero blockZero = BlockZero::ReadOnly);

    const CardImage &image() const { return image_; }
    CardState state() const { return state_; }
    // The four UID bytes that authentication takes: the whole of a 4-byte UID, the last four of a 7-byte one.
    std::array<std::uint8_t, 4> AuthenticationUid() const;

    // The field: off loses every state; on leaves the card idle.
    void SetPowered(bool powered);

    // ISO/IEC 14443-3. Each returns false when the card does not answer; a card that gets a command its state
    // does not take falls back to idle (halt, if it was woken from there).
    bool Request(bool wakeUp, std::array<std::uint8_t, 2> &atqa);
    bool Anticollision(unsigned cascadeLevel, std::array<std::uint8_t, 4> &uidPart);
    bool Select(unsigned cascadeLevel, const std::uint8_t *uidPart, std::uint8_t &sak);
    bool Halt();

    // MIFARE. NoCard when the card is not selected; every other refusal ends the session as above.
    ReaderStatus Authenticate(KeyType key, unsigned block, const std::uint8_t *uid, const Key *loadedKey);
    ReaderStatus Read(unsigned block, unsigned count, std::uint8_t *out);
    ReaderStatus Write(unsigned block, unsigned count, const std::uint8_t *in);
    ReaderStatus Value(ValueOperation operation, unsigned block, std::int32_t operand);
    ReaderStatus Transfer(unsigned block);

private:
    struct TransferBuffer {
        std::int32_t value;
        std::uint8_t address;
    };

    bool Selected() const { return state_ == CardState::Active; }
    void EndSession();
    ReaderStatus Refuse(ReaderStatus status);
    bool InSession(unsigned block) const;
    // Whether the authenticated session may carry out `operation` on the data block `block`.
    bool MayAccess(unsigned block, DataOperation operation) const;
    Block MaskedTrailer(unsigned block) const;
    bool WriteTrailer(unsigned block, const std::uint8_t *bytes, Block &result) const;
    // The identity a written block 0 gives: the UID of the card's length, then the SAK and the ATQA after it.
    void TakeIdentityFromBlockZero();

    CardImage image_;
    BlockZero blockZero_;
    CardState state_ = CardState::Idle;
    bool wokenFromHalt_ = false;
    unsigned cascadeLevelsDone_ = 0;  // while Ready: 1 once level 1 of a 7-byte UID is selected
    std::optional<unsigned> sector_;  // the authenticated sector
    KeyType sectorKey_ = KeyType::A;
    std::optional<TransferBuffer> buffer_;
};

}  // namespace quelt::sim
