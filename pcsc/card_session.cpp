#include "pcsc/card_session.h"

#include <algorithm>
#include <string.h>

#include "mifare/value_block.h"
#include "protocol/commands.h"
#include "protocol/reader_status.h"

namespace quelt::pcsc {

using namespace quelt::mifare;

namespace {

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
    return uidLength == other.uidLength && std::equal(uid.begin(), uid.begin() + uidLength, other.uid.begin());
}

void CardSession::Attach(quelt_link *link, unsigned address)
{
    link_ = link;
    address_ = address;
    EndSession();
    readerKey_.reset();
    answered_ = false;
}

void CardSession::EndSession()
{
    selected_ = false;
    openSector_.reset();
}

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
    if (status == static_cast<int>(ReaderStatus::NoCard)) {
        EndSession();
        return Outcome::NoCard;
    }
    if (touchesCard && !IsReaderRefusal(status)) {
        answered_ = true;
        lastAnswer_ = Clock::now();
        EndSession();
    }
    return Outcome::Refused;
}

Outcome CardSession::Exchange(const std::uint8_t *payload, unsigned length, std::uint8_t *data, std::size_t size)
{
    std::uint8_t reply[256];
    std::uint8_t replyLength = 0;
    int status = quelt_general_cmd(link_, address_, payload, length, reply, &replyLength);
    if (status == STATUS_OK)
        status = replyLength == 0 ? ERR_FRAME : reply[0];
    if (status == STATUS_OK && replyLength < 1 + size)
        status = ERR_FRAME;  // a reply that does not carry what the command answers
    Outcome outcome = Take(status, true);
    if (outcome == Outcome::Ok)
        std::copy_n(reply + 1, size, data);
    return outcome;
}

Outcome CardSession::Find(CardIdentity &card)
{
    EndSession();
    CardIdentity found;
    // A wake-up finds halted cards too; a card still selected ignores the first request and falls back to
    // idle, so a second one finds it.
    int status = quelt_request(link_, address_, 0, found.atqa.data());
    if (status == static_cast<int>(ReaderStatus::NoCard))
        status = quelt_request(link_, address_, 0, found.atqa.data());
    Outcome outcome = Take(status, true);
    if (outcome != Outcome::Ok)
        return outcome;

    std::uint8_t part[4];
    if ((outcome = Take(quelt_anticoll(link_, address_, part), true)) != Outcome::Ok)
        return outcome;
    std::uint8_t select[6] = {CMD_SELECT, kSelCl1, part[0], part[1], part[2], part[3]};
    if ((outcome = Exchange(select, sizeof select, &found.sak, 1)) != Outcome::Ok)
        return outcome;
    if (found.sak & kSakUidNotComplete) {
        // Level 1 carried the cascade tag and the first three bytes of a 7-byte UID.
        if (part[0] != kCascadeTag)
            return Take(ERR_FRAME, true);
        std::copy_n(part + 1, 3, found.uid.begin());
        const std::uint8_t anticoll[2] = {CMD_ANTICOLL, kSelCl2};
        if ((outcome = Exchange(anticoll, sizeof anticoll, part, 4)) != Outcome::Ok)
            return outcome;
        select[1] = kSelCl2;
        std::copy_n(part, 4, select + 2);
        if ((outcome = Exchange(select, sizeof select, &found.sak, 1)) != Outcome::Ok)
            return outcome;
        if (found.sak & kSakUidNotComplete)
            return Take(ERR_FRAME, true);  // a third cascade level: no MIFARE Classic card has one
        std::copy_n(part, 4, found.uid.begin() + 3);
        found.uidLength = 7;
    } else {
        std::copy_n(part, 4, found.uid.begin());
        found.uidLength = 4;
    }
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
    Outcome outcome = Take(
        quelt_authentication(link_, address_, type == KeyType::B ? 1 : 0, block, card.AuthenticationUid()), true);
    if (outcome == Outcome::Ok)
        openSector_ = SectorOf(block);
    return outcome;
}

Outcome CardSession::Read(unsigned block, unsigned count, std::uint8_t *out)
{
    while (count > 0) {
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
    if (outcome != Outcome::Ok)
        return outcome;
    return Take(quelt_transfer(link_, address_, target), true);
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
