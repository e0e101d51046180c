// One reader entry of pcscd: the device it names, the link to it, the card in its field as the driver last saw
// it, and the keys applications loaded for it. pcscd calls for one reader from more than one thread (its
// presence poll, the applications' APDUs); every call runs under the slot's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "pcsc/atr.h"
#include "pcsc/card_link.h"
#include "pcsc/device_name.h"
#include "pcsc/key_store.h"
#include "pcsc/reader_identity.h"
#include "pcsc/storage_card.h"

namespace quelt::pcsc {

class ReaderSlot {
public:
    ReaderSlot() = default;
    ReaderSlot(const ReaderSlot &) = delete;
    ReaderSlot &operator=(const ReaderSlot &) = delete;

    std::mutex &lock() { return lock_; }

    // Opens the link to the device; false, keeping nothing, when it cannot be opened. A reader on the network is
    // taken whether or not its server answers yet: until it does, the polls find no card and try it again.
    bool Open(const DeviceName &device);
    // Closes the link and forgets the card and every key.
    void Close();

    // Whether a card is in the field, without breaking the card's session: while a sector is open the poll only
    // reads that sector's trailer, and a card that answered moments ago is not asked at all. After a failure
    // the link is opened again first, so a reader plugged back in is found.
    SlotResult Presence();
    // Finds and selects the card again (pcscd powers a card up on insertion and again at every connection).
    SlotResult PowerUp();
    void PowerDown();
    SlotResult Transmit(const std::uint8_t *apdu, std::size_t length, Response &response);

    // Whether the last presence poll found a card, and none has left since.
    bool CardPresent() const { return card_.has_value() && !removalToReport_; }

    // The reader's type, version and serial number, asked of it once for each link opened.
    SlotResult Identify(ReaderIdentity &identity);

    // The ATR of the powered card; size 0 while none is.
    const Atr &atr() const { return atr_; }
    std::size_t atrLength() const { return powered_ ? kAtrSize : 0; }

private:
    bool Reopen();
    void ForgetCard();
    // Finds and selects the card in the field; anything but a card there forgets the one known.
    SlotResult FindCard(CardIdentity &found);
    SlotResult LinkFailed();

    std::mutex lock_;
    DeviceName device_;
    quelt_link *link_ = nullptr;
    bool linkFailed_ = false;
    bool everOpened_ = false;  // a network reader taken before its server answered has never had a link
    CardLink session_;
    VolatileKeys keys_;
    std::optional<CardIdentity> card_;
    bool powered_ = false;
    // The card left during an APDU: the next poll says so whatever it finds, or pcscd, which follows the card
    // through the polls alone, would never see a card put back in the meantime arrive.
    bool removalToReport_ = false;
    Atr atr_{};
    std::optional<ReaderIdentity> identity_;
};

}  // namespace quelt::pcsc
