/*
 * Drives one card through the quelt library and keeps the driver's picture of it in step with
 * every status that comes back. Find selects the card, Authenticate then opens one sector, and
 * reads, writes and value operations work on that sector. Each library status goes through Take,
 * which turns it into an Outcome and drops whatever state the status makes doubtful. The key held
 * by the reader and the keys known for the card are tracked apart from the session, so both can
 * outlive a reselection.
 */
#include "pcsc/card_session.h"

#include <algorithm>
#include <string.h>

#include "mifare/value_block.h"
#include "protocol/reader_status.h"

namespace quelt::pcsc {

using namespace quelt::mifare;

namespace {

// Both ends are included, so this relies on the library's link errors lying together between
// ERR_FRAME and ERR_PARAM.
bool IsLinkFailure(int status)
{
    return status >= ERR_FRAME && status <= ERR_PARAM;
}

// Refusals of the reader itself: it sent nothing to the card, which stays as it was.
bool IsReaderRefusal(int status)
{
    return status == static_cast<int>(ReaderStatus::BadArgument) ||
           status == static_cast<int>(ReaderStatus::UnknownCommand);
}

}  // namespace

bool CardIdentity::SameCard(const CardIdentity &other) const
{
    // Only the UID counts, not ATQA or SAK. A default identity has length 0 and so never matches a
    // card that was found.
    return uidLength == other.uidLength && std::equal(uid.begin(), uid.begin() + uidLength, other.uid.begin());
}

void CardSession::Attach(quelt_link *link, unsigned address)
{
    link_ = link;
    address_ = address;
    EndSession();
    // An index past the last sector makes Forget wipe all sectors.
    Forget(known_.size());
    readerKey_.reset();
    answered_ = false;
}

void CardSession::EndSession()
{
    selected_ = false;
    openSector_.reset();
    if (openKeyBytes_)
        explicit_bzero(openKeyBytes_->data(), openKeyBytes_->size());
    openKeyBytes_.reset();
}

// Ending the session leaves known_ alone: those keys belong to the card, and stay valid when it is
// selected again.
Outcome CardSession::Take(int status, bool touchesCard)
{
    status_ = status;
    if (status == STATUS_OK) {
        // Only the card's own answer shows that it is still in the field: the reader answers key commands alone.
        if (touchesCard) {
            answered_ = true;
            lastAnswer_ = Clock::now();
        }
        return Outcome::Ok;
    }
    if (IsLinkFailure(status)) {
        // Whether the request reached the card is not known: assume the worst of both.
        EndSession();
        readerKey_.reset();
        return Outcome::LinkFailed;
    }
    // The reader did answer here, so readerKey_ stays and the next Authenticate can skip the load.
    if (status == static_cast<int>(ReaderStatus::NoCard)) {
        EndSession();
        return Outcome::NoCard;
    }
    // A refusal by the card costs the selection and the open sector; one by the reader, or to a
    // key command, leaves both standing.
    if (touchesCard && !IsReaderRefusal(status)) {
        answered_ = true;
        lastAnswer_ = Clock::now();
        EndSession();
    }
    return Outcome::Refused;
}

Outcome CardSession::Find(CardIdentity &card)
{
    EndSession();
    CardIdentity found;
    // Room for three cascade levels (10 bytes), though CardIdentity holds 7. The caller's `card`
    // is written only on success.
    std::uint8_t uid[10];
    std::uint8_t uidLength = 0;
    Outcome outcome = Take(quelt_scan(link_, address_, found.atqa.data(), uid, &uidLength, &found.sak), true);
    if (outcome != Outcome::Ok)
        return outcome;
    if (uidLength > found.uid.size())
        return Take(ERR_FRAME, true);  // a third cascade level: no MIFARE Classic card has one
    std::copy_n(uid, uidLength, found.uid.begin());
    found.uidLength = uidLength;
    selected_ = true;
    card = found;
    return Outcome::Ok;
}

Outcome CardSession::Probe()
{
    if (!openSector_)
        return Outcome::NoCard;
    std::uint8_t trailer[kBlockSize];
    Outcome outcome =
        Take(quelt_read(link_, address_, static_cast<unsigned>(TrailerOf(*openSector_)), 1, trailer), true);
    explicit_bzero(trailer, sizeof trailer);  // key B, where the access bits let it be read
    return outcome;
}

Outcome CardSession::Authenticate(const CardIdentity &card, KeyType type, unsigned block, const KeyChoice &choice,
                                  const Key *key)
{
    if (!readerKey_ || !(*readerKey_ == choice)) {
        // Cleared before the load and set only after it succeeds, so a failed load is never taken
        // for a loaded key.
        readerKey_.reset();
        int status;
        if (choice.nonVolatile) {
            std::array<unsigned, 2> selectors = ReaderKeySelectors(choice.number);
            status = quelt_load_key_from_ee(link_, address_, selectors[0], selectors[1]);
        } else {
            status = quelt_load_key(link_, address_, key->data());
        }
        Outcome outcome = Take(status, false);
        if (outcome != Outcome::Ok)
            return outcome;
        readerKey_ = choice;
    }
    // A new authentication replaces the old one, whether it succeeds or not.
    openSector_.reset();
    openKeyBytes_.reset();
    Outcome outcome = Take(
        quelt_authentication(link_, address_, type == KeyType::B ? 1 : 0, block, card.AuthenticationUid()), true);
    if (outcome == Outcome::Ok) {
        openSector_ = SectorOf(block);
        openKeyType_ = type;
        if (key) {
            openKeyBytes_ = *key;
            // Keys of two cards must not mix: the first volatile key that opens a sector on a
            // different card wipes the old card's keys.
            if (!keysOf_.SameCard(card)) {
                Forget(known_.size());
                keysOf_ = card;
            }
            if (*openSector_ < known_.size())
                known_[*openSector_][type == KeyType::A ? 0 : 1] = *key;
        }
    }
    return outcome;
}

Outcome CardSession::Read(unsigned block, unsigned count, std::uint8_t *out)
{
    while (count > 0) {
        // A count of 40 goes out as frames of 15, 15 and 10. If a later frame fails, the earlier
        // blocks are already in `out`.
        unsigned frame = std::min<unsigned>(count, kMaxBlocksPerFrame);
        Outcome outcome = Take(quelt_read(link_, address_, block, frame, out), true);
        if (outcome != Outcome::Ok)
            return outcome;
        block += frame;
        count -= frame;
        out += kBlockSize * frame;
    }
    return Outcome::Ok;
}

Outcome CardSession::Write(unsigned block, unsigned count, const std::uint8_t *in)
{
    return Take(quelt_write(link_, address_, block, count, in), true);
}

Outcome CardSession::ValueAndTransfer(ValueOperation operation, unsigned block, std::int32_t operand,
                                      unsigned target)
{
    std::uint8_t bytes[4];
    Int32ToLittleEndian(operand, bytes);
    Outcome outcome = Take(quelt_value(link_, address_, static_cast<unsigned>(operation), block, bytes), true);
    // Without a successful operation there is no result to transfer, so `target` is left
    // unwritten.
    if (outcome != Outcome::Ok)
        return outcome;
    return Take(quelt_transfer(link_, address_, target), true);
}

const std::optional<Key> &CardSession::KnownKey(std::size_t sector, KeyType type) const
{
    // Gives the returned reference something lasting to point to when the sector is out of range.
    static const std::optional<Key> none;
    return sector < known_.size() ? known_[sector][type == KeyType::A ? 0 : 1] : none;
}

void CardSession::Forget(std::size_t sector)
{
    for (std::size_t each = 0; each < known_.size(); ++each) {
        // Forget(3) clears sector 3 alone; Forget(40) fails the range test, skips nothing and
        // clears all 40.
        if (each != sector && sector < known_.size())
            continue;
        for (std::optional<Key> &key : known_[each]) {
            if (key)
                explicit_bzero(key->data(), key->size());
            key.reset();
        }
    }
}

Outcome CardSession::StoreReaderKey(unsigned number, const std::uint8_t *key)
{
    std::array<unsigned, 2> selectors = ReaderKeySelectors(number);
    // The reader's loaded copy of that slot is older than the slot now.
    if (readerKey_ && readerKey_->nonVolatile && readerKey_->number == number)
        readerKey_.reset();
    return Take(quelt_store_key_to_ee(link_, address_, selectors[0], selectors[1], key), false);
}

}  // namespace quelt::pcsc
