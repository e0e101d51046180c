// The pcsc-lite IFD handler: the entry points pcscd calls, each reader entry served by a ReaderSlot of its own.
// pcscd names a reader by its Lun (reader in the high 16 bits, slot in the low 16); calls for different readers
// may run at once, calls for one reader take its slot's lock.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include <PCSC/pcsclite.h>
#include <PCSC/reader.h>
extern "C" {
#include <PCSC/ifdhandler.h>
}

#include "pcsc/reader_slot.h"

#define IFD_EXPORT extern "C" __attribute__((visibility("default")))

namespace quelt::pcsc {
namespace {

// As many readers as pcscd serves; every one needs a link of its own, and the library has at least 64.
constexpr std::size_t kMaxReaders = PCSCLITE_MAX_READERS_CONTEXTS;

struct Entry {
    bool used = false;
    DWORD lun = 0;
    ReaderSlot slot;
};

std::mutex gTableLock;  // guards `used` and `lun` of every entry

// Never destroyed: pcscd exits with its threads still calling the driver, and a table torn down at exit would be
// used after its end.
std::array<Entry, kMaxReaders> &Entries()
{
    static auto *entries = new std::array<Entry, kMaxReaders>;
    return *entries;
}

// The entry of an open reader, its slot locked; or no lock when the Lun names none.
class OpenReader {
public:
    explicit OpenReader(DWORD lun)
    {
        Entry *entry = Find(lun);
        if (entry == nullptr)
            return;
        lock_ = std::unique_lock<std::mutex>(entry->slot.lock());
        // The reader may have been closed while this call waited for it.
        std::lock_guard<std::mutex> table(gTableLock);
        if (entry->used && entry->lun == lun)
            slot_ = &entry->slot;
    }
    explicit operator bool() const { return slot_ != nullptr; }
    ReaderSlot *operator->() const { return slot_; }

private:
    static Entry *Find(DWORD lun)
    {
        std::lock_guard<std::mutex> table(gTableLock);
        for (Entry &entry : Entries())
            if (entry.used && entry.lun == lun)
                return &entry;
        return nullptr;
    }

    std::unique_lock<std::mutex> lock_;
    ReaderSlot *slot_ = nullptr;
};

bool PutByte(unsigned char byte, PDWORD length, PUCHAR value)
{
    if (length == nullptr || value == nullptr || *length < 1)
        return false;
    value[0] = byte;
    *length = 1;
    return true;
}

// A DWORD attribute, in the host's byte order as pcsc-lite drivers give it.
bool PutNumber(std::uint32_t number, PDWORD length, PUCHAR value)
{
    if (length == nullptr || value == nullptr || *length < sizeof number)
        return false;
    std::memcpy(value, &number, sizeof number);
    *length = sizeof number;
    return true;
}

// A text attribute, with its terminating NUL.
bool PutText(const std::string &text, PDWORD length, PUCHAR value)
{
    if (length == nullptr || value == nullptr || *length < text.size() + 1)
        return false;
    std::memcpy(value, text.c_str(), text.size() + 1);
    *length = static_cast<DWORD>(text.size() + 1);
    return true;
}

// The maker pcsc-lite names for the driver.
constexpr char kVendorName[] = "quelt";
// The longest APDU taken: a short APDU's header and 255 bytes of data.
constexpr std::uint32_t kMaxApduLength = 5 + 255;

RESPONSECODE CreateChannel(DWORD lun, const char *deviceName)
{
    DeviceName device;
    if ((lun & 0xFFFF) != 0 || !ParseDeviceName(deviceName, device))
        return IFD_COMMUNICATION_ERROR;
    Entry *free = nullptr;
    {
        std::lock_guard<std::mutex> table(gTableLock);
        for (Entry &entry : Entries()) {
            if (entry.used && entry.lun == lun)
                return IFD_COMMUNICATION_ERROR;  // pcscd opens each Lun once
            if (!entry.used && free == nullptr)
                free = &entry;
        }
        if (free == nullptr)
            return IFD_COMMUNICATION_ERROR;
        // Claimed now, found by nobody until it is open: `lun` is set once the link is.
        free->used = true;
        free->lun = ~DWORD{0};
    }
    std::unique_lock<std::mutex> slot(free->slot.lock());
    bool opened = free->slot.Open(device);
    std::lock_guard<std::mutex> table(gTableLock);
    if (opened)
        free->lun = lun;
    else
        free->used = false;
    return opened ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
}

RESPONSECODE Presence(DWORD lun)
{
    OpenReader reader(lun);
    if (!reader)
        return IFD_COMMUNICATION_ERROR;
    switch (reader->Presence()) {
    case SlotResult::Ok:
        return IFD_ICC_PRESENT;
    case SlotResult::NoCard:
        return IFD_ICC_NOT_PRESENT;
    case SlotResult::LinkFailed:
        break;
    }
    return IFD_COMMUNICATION_ERROR;
}

RESPONSECODE Power(DWORD lun, DWORD action, PUCHAR atr, PDWORD atrLength)
{
    if (atrLength == nullptr)
        return IFD_COMMUNICATION_ERROR;
    DWORD capacity = *atrLength;
    *atrLength = 0;
    OpenReader reader(lun);
    if (!reader)
        return IFD_COMMUNICATION_ERROR;
    if (action == IFD_POWER_DOWN) {
        reader->PowerDown();
        return IFD_SUCCESS;
    }
    if (action != IFD_POWER_UP && action != IFD_RESET)
        return IFD_NOT_SUPPORTED;
    switch (reader->PowerUp()) {
    case SlotResult::Ok:
        break;
    case SlotResult::NoCard:
        return IFD_ERROR_POWER_ACTION;
    case SlotResult::LinkFailed:
        return IFD_COMMUNICATION_ERROR;
    }
    if (atr == nullptr || capacity < reader->atrLength())
        return IFD_COMMUNICATION_ERROR;
    std::copy_n(reader->atr().begin(), reader->atrLength(), atr);
    *atrLength = static_cast<DWORD>(reader->atrLength());
    return IFD_SUCCESS;
}

RESPONSECODE Transmit(DWORD lun, SCARD_IO_HEADER sendPci, PUCHAR tx, DWORD txLength, PUCHAR rx, PDWORD rxLength,
                      PSCARD_IO_HEADER recvPci)
{
    if (rxLength == nullptr)
        return IFD_COMMUNICATION_ERROR;
    DWORD capacity = *rxLength;
    *rxLength = 0;
    if (rx == nullptr || (tx == nullptr && txLength != 0))
        return IFD_COMMUNICATION_ERROR;
    OpenReader reader(lun);
    if (!reader)
        return IFD_COMMUNICATION_ERROR;
    Response response;
    switch (reader->Transmit(tx, txLength, response)) {
    case SlotResult::Ok:
        break;
    case SlotResult::NoCard:
        return IFD_ICC_NOT_PRESENT;
    case SlotResult::LinkFailed:
        return IFD_COMMUNICATION_ERROR;
    }
    if (capacity < response.length)
        return IFD_COMMUNICATION_ERROR;
    std::copy_n(response.bytes.begin(), response.length, rx);
    *rxLength = static_cast<DWORD>(response.length);
    if (recvPci != nullptr)
        recvPci->Protocol = sendPci.Protocol;
    return IFD_SUCCESS;
}

RESPONSECODE GetCapabilities(DWORD lun, DWORD tag, PDWORD length, PUCHAR value)
{
    switch (tag) {
    case TAG_IFD_SLOTS_NUMBER:
        return PutByte(1, length, value) ? IFD_SUCCESS : IFD_ERROR_INSUFFICIENT_BUFFER;
    case TAG_IFD_SIMULTANEOUS_ACCESS:
        return PutByte(kMaxReaders, length, value) ? IFD_SUCCESS : IFD_ERROR_INSUFFICIENT_BUFFER;
    case TAG_IFD_THREAD_SAFE:
        // Every reader has its own slot and link: calls for different readers may run at once.
        return PutByte(1, length, value) ? IFD_SUCCESS : IFD_ERROR_INSUFFICIENT_BUFFER;
    case TAG_IFD_SLOT_THREAD_SAFE:
        return PutByte(0, length, value) ? IFD_SUCCESS : IFD_ERROR_INSUFFICIENT_BUFFER;
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING: {
        if (length == nullptr || value == nullptr)
            return IFD_COMMUNICATION_ERROR;
        OpenReader reader(lun);
        if (!reader)
            return IFD_COMMUNICATION_ERROR;
        if (*length < reader->atrLength())
            return IFD_ERROR_INSUFFICIENT_BUFFER;
        std::copy_n(reader->atr().begin(), reader->atrLength(), value);
        *length = static_cast<DWORD>(reader->atrLength());
        return IFD_SUCCESS;
    }
    case SCARD_ATTR_VENDOR_NAME:
        return PutText(kVendorName, length, value) ? IFD_SUCCESS : IFD_ERROR_INSUFFICIENT_BUFFER;
    case SCARD_ATTR_MAXINPUT:
        return PutNumber(kMaxApduLength, length, value) ? IFD_SUCCESS : IFD_ERROR_INSUFFICIENT_BUFFER;
    case SCARD_ATTR_VENDOR_IFD_TYPE:
    case SCARD_ATTR_VENDOR_IFD_VERSION:
    case SCARD_ATTR_VENDOR_IFD_SERIAL_NO: {
        OpenReader reader(lun);
        if (!reader)
            return IFD_COMMUNICATION_ERROR;
        ReaderIdentity identity;
        if (reader->Identify(identity) != SlotResult::Ok)
            return IFD_COMMUNICATION_ERROR;
        bool fits =
            tag == SCARD_ATTR_VENDOR_IFD_VERSION
                ? PutNumber(identity.version, length, value)
                : PutText(tag == SCARD_ATTR_VENDOR_IFD_TYPE ? identity.type : identity.serial, length, value);
        return fits ? IFD_SUCCESS : IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    case SCARD_ATTR_ICC_PRESENCE: {
        // 0 no card, 2 a card in place (1, a card not yet in place, is for readers that swallow cards). As the
        // last poll found it: a poll of its own here would take a removal from pcscd's next one.
        OpenReader reader(lun);
        if (!reader)
            return IFD_COMMUNICATION_ERROR;
        return PutByte(reader->CardPresent() ? 2 : 0, length, value) ? IFD_SUCCESS : IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    default:
        // No polling thread of its own (pcscd polls the presence), and nothing else to tell.
        return IFD_ERROR_TAG;
    }
}

RESPONSECODE CloseChannel(DWORD lun)
{
    Entry *entry = nullptr;
    {
        std::lock_guard<std::mutex> table(gTableLock);
        for (Entry &candidate : Entries())
            if (candidate.used && candidate.lun == lun)
                entry = &candidate;
    }
    if (entry == nullptr)
        return IFD_COMMUNICATION_ERROR;
    std::lock_guard<std::mutex> slot(entry->slot.lock());
    entry->slot.Close();
    std::lock_guard<std::mutex> table(gTableLock);
    entry->used = false;
    return IFD_SUCCESS;
}

// pcscd is a C program: nothing thrown may reach it.
template <typename Call> RESPONSECODE Guarded(Call call)
{
    try {
        return call();
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}

}  // namespace
}  // namespace quelt::pcsc

using namespace quelt::pcsc;

IFD_EXPORT RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName)
{
    return Guarded([&] { return CreateChannel(Lun, DeviceName); });
}

// Reader entries name their device (DEVICENAME); a bare channel number names none.
IFD_EXPORT RESPONSECODE IFDHCreateChannel(DWORD, DWORD)
{
    return IFD_NOT_SUPPORTED;
}

IFD_EXPORT RESPONSECODE IFDHCloseChannel(DWORD Lun)
{
    return Guarded([&] { return CloseChannel(Lun); });
}

IFD_EXPORT RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value)
{
    return Guarded([&] { return GetCapabilities(Lun, Tag, Length, Value); });
}

IFD_EXPORT RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR)
{
    return IFD_NOT_SUPPORTED;
}

// The APDUs are the reader's own, the same over T=0 and T=1.
IFD_EXPORT RESPONSECODE IFDHSetProtocolParameters(DWORD, DWORD Protocol, UCHAR, UCHAR, UCHAR, UCHAR)
{
    return Protocol == SCARD_PROTOCOL_T0 || Protocol == SCARD_PROTOCOL_T1 ? IFD_SUCCESS
                                                                          : IFD_PROTOCOL_NOT_SUPPORTED;
}

IFD_EXPORT RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength)
{
    return Guarded([&] { return Power(Lun, Action, Atr, AtrLength); });
}

IFD_EXPORT RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                                          PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci)
{
    return Guarded([&] { return Transmit(Lun, SendPci, TxBuffer, TxLength, RxBuffer, RxLength, RecvPci); });
}

// The reader has no features of its own to offer: the feature request is answered with none.
IFD_EXPORT RESPONSECODE IFDHControl(DWORD, DWORD dwControlCode, PUCHAR, DWORD, PUCHAR, DWORD,
                                    LPDWORD pdwBytesReturned)
{
    if (pdwBytesReturned != nullptr)
        *pdwBytesReturned = 0;
    return dwControlCode == CM_IOCTL_GET_FEATURE_REQUEST ? IFD_SUCCESS : IFD_ERROR_NOT_SUPPORTED;
}

IFD_EXPORT RESPONSECODE IFDHICCPresence(DWORD Lun)
{
    return Guarded([&] { return Presence(Lun); });
}
