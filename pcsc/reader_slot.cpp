#include "pcsc/reader_slot.h"

#include <chrono>

namespace quelt::pcsc {

using namespace quelt::mifare;

namespace {

// A card that answered this recently is taken to be there: pcscd polls every 400 ms, so a card taken away is
// noticed within 400 + 250 ms and the time of one probe, and an application busy with the card is never slowed
// down by the poll.
constexpr auto kRecentAnswer = std::chrono::milliseconds(250);

// The wait for the reader to begin a reply. The longest reply (15 blocks) takes 255 ms at 9600 baud, which the
// link allows on top of this; a reader that is not there is given up on within half a second, not three.
constexpr unsigned kReplyTimeoutMs = 500;

// The bytes of a reader's serial number.
constexpr std::size_t kReaderSerialSize = 8;

}  // namespace

bool ReaderSlot::Open(const DeviceName &device)
{
    device_ = device;
    linkFailed_ = false;
    everOpened_ = false;
    removalToReport_ = false;
    ForgetCard();
    return Reopen() || device_.network;
}

bool ReaderSlot::Reopen()
{
    if (link_ != nullptr)
        quelt_close(link_);
    link_ = nullptr;
    identity_.reset();
    quelt_link *link = nullptr;
    if (quelt_open(device_.port.c_str(), device_.baud, &link) != STATUS_OK)
        return false;
    quelt_set_recv_timeout(link, kReplyTimeoutMs);
    link_ = link;
    linkFailed_ = false;
    everOpened_ = true;
    session_.Attach(link_, device_.address);
    return true;
}

void ReaderSlot::Close()
{
    if (link_ != nullptr)
        quelt_close(link_);
    link_ = nullptr;
    ForgetCard();
    keys_.Wipe();
}

void ReaderSlot::ForgetCard()
{
    card_.reset();
    powered_ = false;
    session_.EndSession();
}

SlotResult ReaderSlot::LinkFailed()
{
    linkFailed_ = true;
    return SlotResult::LinkFailed;
}

SlotResult ReaderSlot::Presence()
{
    // A server not reached yet is an empty reader, not a broken one: pcscd keeps it and goes on polling.
    if ((link_ == nullptr || linkFailed_) && !Reopen())
        return everOpened_ ? LinkFailed() : SlotResult::NoCard;
    if (removalToReport_) {
        removalToReport_ = false;
        return SlotResult::NoCard;
    }
    if (card_ && session_.selected() && session_.AnsweredWithin(kRecentAnswer))
        return SlotResult::Ok;
    if (session_.openSector()) {
        switch (session_.Probe()) {
        case Outcome::Ok:
            return SlotResult::Ok;
        case Outcome::LinkFailed:
            return LinkFailed();
        case Outcome::Refused:
            return SlotResult::Ok;  // it answered; its session had ended on the card's side already
        case Outcome::NoCard:
            break;  // gone, or out of its session: look for it
        }
    }
    CardIdentity found;
    if (const SlotResult result = FindCard(found); result != SlotResult::Ok)
        return result;
    if (card_ && !found.SameCard(*card_)) {
        // Another card took its place between two polls: report this one gone, so that pcscd sees the new one
        // arrive at the next poll.
        ForgetCard();
        return SlotResult::NoCard;
    }
    card_ = found;
    return SlotResult::Ok;
}

SlotResult ReaderSlot::Identify(ReaderIdentity &identity)
{
    if ((link_ == nullptr || linkFailed_) && !Reopen())
        return LinkFailed();
    if (!identity_) {
        // Reader commands: a card's open sector stays open.
        char text[256] = {};
        std::uint8_t serial[256] = {};
        auto linkFailure = [](int status) {
            return status == ERR_COMM || status == ERR_FRAME || status == ERR_PORT;
        };
        int versionStatus = quelt_get_device_ver(link_, device_.address, text);
        if (linkFailure(versionStatus))
            return LinkFailed();
        int serialStatus = quelt_get_device_snr(link_, device_.address, serial);
        if (linkFailure(serialStatus))
            return LinkFailed();
        // A reader that refuses either question has no such text to give.
        identity_ = IdentityOf(versionStatus == STATUS_OK ? text : "", serial,
                               serialStatus == STATUS_OK ? kReaderSerialSize : 0);
    }
    identity = *identity_;
    return SlotResult::Ok;
}

SlotResult ReaderSlot::FindCard(CardIdentity &found)
{
    switch (session_.Find(found)) {
    case Outcome::Ok:
        return SlotResult::Ok;
    case Outcome::LinkFailed:
        return LinkFailed();
    default:
        ForgetCard();
        return SlotResult::NoCard;
    }
}

SlotResult ReaderSlot::PowerUp()
{
    powered_ = false;
    if (link_ == nullptr || linkFailed_)
        return LinkFailed();
    CardIdentity found;
    if (const SlotResult result = FindCard(found); result != SlotResult::Ok)
        return result;
    card_ = found;
    powered_ = true;
    atr_ = StorageCardAtr(found.sak);
    return SlotResult::Ok;
}

void ReaderSlot::PowerDown()
{
    powered_ = false;
    session_.EndSession();
}

SlotResult ReaderSlot::Transmit(const std::uint8_t *apdu, std::size_t length, Response &response)
{
    if (link_ == nullptr || linkFailed_)
        return LinkFailed();
    if (!card_ || !powered_)
        return SlotResult::NoCard;
    Command command;
    StatusWord refusal;
    if (!ParseApdu(apdu, length, command, refusal)) {
        response.Answer(refusal);
        return SlotResult::Ok;
    }
    switch (RunCommand(command, *card_, session_, keys_, response)) {
    case SlotResult::Ok:
        return SlotResult::Ok;
    case SlotResult::NoCard:
        ForgetCard();
        removalToReport_ = true;
        return SlotResult::NoCard;
    case SlotResult::LinkFailed:
        return LinkFailed();
    }
    return LinkFailed();
}

}  // namespace quelt::pcsc
