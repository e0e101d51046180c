#include "pcsc/card_link.h"

#include <algorithm>
#include <string.h>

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

void CardLink::Attach(quelt_link *link, unsigned address)
{
    session_.reset();  // its keys overwritten first
    session_.emplace(link, address, card::KeyChoice());
    answered_ = false;
}

void CardLink::EndSession()
{
    if (session_)
        session_->EndCardSession();
}

std::optional<std::size_t> CardLink::openSector() const
{
    if (!session_ || !session_->openSector())
        return std::nullopt;
    return *session_->openSector();
}

Outcome CardLink::Take(int status, bool touchesCard)
{
    // The engine has ended the card's session where the status says it ended; what is left is the outcome, and
    // whether the card itself answered (the reader answers key commands alone).
    status_ = status;
    if (status == STATUS_OK) {
        if (touchesCard) {
            answered_ = true;
            lastAnswer_ = Clock::now();
        }
        return Outcome::Ok;
    }
    if (IsLinkFailure(status))
        return Outcome::LinkFailed;
    if (status == static_cast<int>(ReaderStatus::NoCard))
        return Outcome::NoCard;
    if (touchesCard && !IsReaderRefusal(status)) {
        answered_ = true;
        lastAnswer_ = Clock::now();
    }
    return Outcome::Refused;
}

Outcome CardLink::Find(CardIdentity &card)
{
    Outcome outcome = Take(session_->Find(), true);
    if (outcome != Outcome::Ok)
        return outcome;
    const card::CardInfo &found = *session_->card();
    if (found.uid.size() > CardIdentity{}.uid.size()) {
        // A third cascade level: no MIFARE Classic card has one.
        session_->EndCardSession();
        return Take(ERR_FRAME, true);
    }
    CardIdentity identity;
    std::copy(found.uid.begin(), found.uid.end(), identity.uid.begin());
    identity.uidLength = found.uid.size();
    identity.atqa = found.atqa;
    identity.sak = found.sak;
    card = identity;
    return Outcome::Ok;
}

Outcome CardLink::Probe()
{
    const std::optional<unsigned> &open = session_ ? session_->openSector() : std::nullopt;
    if (!open)
        return Outcome::NoCard;
    std::uint8_t trailer[kBlockSize];
    Outcome outcome = Take(session_->ReadBlocks(static_cast<unsigned>(TrailerOf(*open)), 1, trailer), true);
    explicit_bzero(trailer, sizeof trailer);  // key B, where the access bits let it be read
    return outcome;
}

Outcome CardLink::Authenticate(KeyType type, unsigned block, const KeyChoice &choice, const Key *key)
{
    card::ReaderKey reader;
    if (choice.nonVolatile)
        reader.slot = ReaderKeySelectors(choice.number);
    else
        reader.bytes = *key;
    // The reader answers a key command alone; an authentication reaches the card.
    Outcome outcome = Take(session_->LoadKey(reader), false);
    if (outcome == Outcome::Ok)
        outcome = Take(session_->AuthenticateWith(type, block, reader), true);
    if (reader.bytes)
        reader.bytes->fill(0);
    return outcome;
}

Outcome CardLink::Read(unsigned block, unsigned count, std::uint8_t *out)
{
    return Take(session_->ReadBlocks(block, count, out), true);
}

Outcome CardLink::Write(unsigned block, unsigned count, const std::uint8_t *in)
{
    return Take(session_->WriteBlocks(block, count, in), true);
}

Outcome CardLink::ValueAndTransfer(ValueOperation operation, unsigned block, std::int32_t operand, unsigned target)
{
    return Take(session_->ValueAndTransfer(operation, block, operand, target), true);
}

Outcome CardLink::StoreReaderKey(unsigned number, const std::uint8_t *key)
{
    Key bytes;
    std::copy_n(key, bytes.size(), bytes.begin());
    Outcome outcome = Take(session_->StoreReaderKey(ReaderKeySelectors(number), bytes), false);
    bytes.fill(0);
    return outcome;
}

SectorKeys CardLink::KnownKeys(std::size_t sector) const
{
    const std::vector<SectorKeys> &sectors = session_->found().sectors;
    return sector < sectors.size() ? sectors[sector] : SectorKeys{};
}

void CardLink::Forget(std::size_t sector)
{
    session_->ForgetKeys(static_cast<unsigned>(sector));
}

}  // namespace quelt::pcsc
