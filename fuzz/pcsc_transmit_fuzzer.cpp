// IFDHTransmitToICC as pcscd calls it, with whatever APDU a local program sends: the driver runs on a link whose
// port has the emulator core behind it, so every APDU goes all the way to a card. The first byte picks the card;
// then each step is an action byte: an APDU (a length byte and its bytes; with bit 3 set, a response buffer of
// the size the next byte gives), a presence poll, a power cycle, or the card out of the field and back in.
// The rules: every call returns one of its codes; the link never fails (the emulator always answers), only a
// response too large for its buffer does; a response
// fits its buffer, ends with a status word, and carries data only with 90 00; the card changes only on the
// 90 00 of an update or value APDU, and a value APDU never changes a trailer; read data is the card's own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <PCSC/pcsclite.h>
extern "C" {
#include <PCSC/ifdhandler.h>
}

#include "fuzz/emulator_port.h"
#include "fuzz/expect.h"
#include "sim/card.h"
#include "sim/emulator.h"

using namespace quelt::sim;
using quelt::fuzz::Expect;

namespace {

constexpr DWORD kLun = 0x10000;
constexpr std::size_t kBufferSize = 300;
constexpr std::uint8_t kCanary = 0xA5;

struct Input {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at = 0;

    bool more() const { return at < size; }
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

class Run {
public:
    explicit Run(Emulator &emulator) : emulator_(emulator) {}

    void PowerUp()
    {
        UCHAR atr[MAX_ATR_SIZE];
        DWORD length = sizeof atr;
        RESPONSECODE code = IFDHPowerICC(kLun, IFD_POWER_UP, atr, &length);
        if (code == IFD_SUCCESS) {
            Expect(length == 20 && atr[0] == 0x3B, "the ATR of a storage card");
            gone_ = false;
            return;
        }
        Expect(code == IFD_ERROR_POWER_ACTION && length == 0, "power up fails only for want of a card");
        Expect(!reader().cardInField(), "a card in the field powers up");
        gone_ = true;
    }

    void Presence()
    {
        RESPONSECODE code = IFDHICCPresence(kLun);
        Expect(code == IFD_ICC_PRESENT || code == IFD_ICC_NOT_PRESENT, "presence: present or not");
        if (code == IFD_ICC_NOT_PRESENT)
            gone_ = true;
    }

    void MoveCard() { reader().SetCardInField(!reader().cardInField()); }

    void Transmit(const std::uint8_t *apdu, std::size_t length, DWORD capacity)
    {
        const std::vector<Block> before = blocks();
        UCHAR rx[kBufferSize];
        std::fill_n(rx, kBufferSize, kCanary);
        DWORD rxLength = capacity;
        SCARD_IO_HEADER send = {1, 0}, received = {0, 0};
        std::vector<UCHAR> tx(apdu, apdu + length);  // the driver gets a buffer of exactly the APDU's size
        RESPONSECODE code =
            IFDHTransmitToICC(kLun, send, tx.data(), static_cast<DWORD>(length), rx, &rxLength, &received);
        for (std::size_t i = code == IFD_SUCCESS ? rxLength : 0; i < kBufferSize; ++i)
            Expect(rx[i] == kCanary, "nothing written past the response");
        if (code == IFD_COMMUNICATION_ERROR) {
            // The one failure the emulator leaves possible: a response that does not fit the buffer.
            Expect(capacity < kBufferSize && rxLength == 0, "the link never fails");
            return;
        }
        Expect(code == IFD_SUCCESS || code == IFD_ICC_NOT_PRESENT, "transmit: a response or no card");
        const bool changed = blocks() != before;
        if (code != IFD_SUCCESS) {
            Expect(rxLength == 0, "no response length without a response");
            Expect(gone_ || !reader().cardInField(), "no card only when it left");
            Expect(!changed, "the card changes only on success");
            gone_ = true;
            return;
        }
        Expect(rxLength >= 2 && rxLength <= capacity, "a status word, within the buffer");
        const unsigned sw = rx[rxLength - 2] << 8 | rx[rxLength - 1];
        const std::size_t dataLength = rxLength - 2;
        Expect(dataLength == 0 || sw == 0x9000, "data only with 90 00");
        if (length >= 4 && apdu[0] != 0xFF)
            Expect(sw == 0x6E00, "other classes: 6E 00");
        const std::uint8_t ins = length >= 2 ? apdu[1] : 0;
        if (changed) {
            Expect(sw == 0x9000 && apdu[0] == 0xFF && (ins == 0xD6 || ins == 0xD7),
                   "only updates change the card");
            for (std::size_t b = 0; ins == 0xD7 && b < before.size(); ++b)
                Expect(!IsTrailer(b) || before[b] == blocks()[b], "a value APDU never changes a trailer");
        }
        if (sw != 0x9000 || length < 4)
            return;
        const std::size_t first = static_cast<std::size_t>(apdu[2]) << 8 | apdu[3];
        if (ins == 0xB0) {
            Expect(length == 5 && dataLength == (apdu[4] == 0 ? 256u : apdu[4]), "a read gives what Le asked");
            for (std::size_t b = first; b < first + dataLength / 16; ++b)
                Expect(IsTrailer(b) ||
                           std::equal(rx + 16 * (b - first), rx + 16 * (b - first + 1), blocks()[b].begin()),
                       "read data is the card's");
        } else if (ins == 0xD6) {
            for (std::size_t b = first; b < first + apdu[4] / 16u; ++b)
                Expect(IsTrailer(b) || std::equal(apdu + 5 + 16 * (b - first), apdu + 5 + 16 * (b - first + 1),
                                                  blocks()[b].begin()),
                       "an update wrote its data");
        } else if (ins == 0xCA) {
            // P1 00 the UID, 02 the SAK, 03 the ATQA (in the order the card sends it).
            const auto &image = reader().card()->image();
            const std::vector<std::uint8_t> expected =
                apdu[2] == 0x02   ? std::vector<std::uint8_t>{image.sak}
                : apdu[2] == 0x03 ? std::vector<std::uint8_t>(image.atqa.begin(), image.atqa.end())
                                  : image.uid;
            Expect(dataLength == expected.size() && std::equal(expected.begin(), expected.end(), rx),
                   "GET DATA gives the card's UID, SAK or ATQA");
        }
    }

private:
    Reader &reader() { return emulator_.reader(); }
    std::vector<Block> blocks() { return reader().card()->image().blocks; }

    Emulator &emulator_;
    bool gone_ = false;  // the driver was told, or said, that the card left: no card until a power up
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    Input input{data, size};
    const std::uint8_t card = input.next();
    const CardKind kinds[] = {CardKind::Mini, CardKind::Classic1K, CardKind::Classic4K, CardKind::Classic2K};
    const std::vector<std::uint8_t> uid = (card & 0x80) != 0
                                              ? std::vector<std::uint8_t>{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}
                                              : std::vector<std::uint8_t>{0xC0, 0xFF, 0xEE, 0x01};
    Emulator emulator(Reader(ReaderIdentity{}, MakeBlankCard(kinds[(card & 0x7F) % 4], uid)));
    quelt::fuzz::ConnectEmulator(&emulator);
    char device[] = "emulator:115200";
    Expect(IFDHCreateChannelByName(kLun, device) == IFD_SUCCESS, "the channel opens");
    Run run(emulator);
    run.PowerUp();
    while (input.more()) {
        const std::uint8_t action = input.next();
        switch (action & 7) {
        case 5:
            run.Presence();
            break;
        case 6: {
            UCHAR atr[MAX_ATR_SIZE];
            DWORD length = sizeof atr;
            Expect(IFDHPowerICC(kLun, IFD_POWER_DOWN, atr, &length) == IFD_SUCCESS, "power down");
            run.PowerUp();
            break;
        }
        case 7:
            run.MoveCard();
            break;
        default: {
            const DWORD capacity = (action & 8) != 0 ? input.next() : kBufferSize;
            std::size_t length = std::min<std::size_t>(input.next(), size - input.at);
            run.Transmit(data + input.at, length, capacity);
            input.at += length;
            break;
        }
        }
    }
    Expect(IFDHCloseChannel(kLun) == IFD_SUCCESS, "the channel closes");
    quelt::fuzz::ConnectEmulator(nullptr);
    return 0;
}
