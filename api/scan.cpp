// Card selection in one call: wake-up, then anticollision and select cascade level by cascade level until the
// SAK says the UID is complete. The outputs are written only once every step has succeeded.
#include "api/command.h"
#include "protocol/commands.h"
#include "protocol/reader_status.h"

using namespace quelt;

namespace {

constexpr unsigned kAtqaSize = 2;
constexpr unsigned kUidPartSize = 4;  // what one anticollision answers
constexpr unsigned kMaxUidSize = 10;
constexpr std::uint8_t kCascadeLevels[] = {kSelCl1, kSelCl2, kSelCl3};
constexpr int kNoCard = static_cast<int>(ReaderStatus::NoCard);

// One command whose reply must carry `count` data bytes: ERR_FRAME, writing nothing, when it carries fewer.
int Fetch(const LinkCall &call, unsigned address, const Payload &payload, std::uint8_t *out, unsigned count)
{
    Reply r;
    const int status = ExchangeCommand(call, address, payload, r);
    if (status == STATUS_OK && !r.copyTo(out, count))
        return ERR_FRAME;
    return status;
}

}  // namespace

QUELT_COMMAND quelt_scan(quelt_link *link, unsigned int address, unsigned char *atqa, unsigned char *uid,
                         unsigned char *uidLength, unsigned char *sak)
{
    if (AnyNull(link, atqa, uid, uidLength, sak))
        return ERR_PARAM;
    const LinkCall call(link);  // every step on the link as it is now, or none
    std::uint8_t foundAtqa[kAtqaSize];
    // A card still selected from an earlier session ignores the first wake-up and falls back to idle.
    int status = Fetch(call, address, Payload(CMD_REQUEST).add(kWupA), foundAtqa, kAtqaSize);
    if (status == kNoCard)
        status = Fetch(call, address, Payload(CMD_REQUEST).add(kWupA), foundAtqa, kAtqaSize);
    if (status != STATUS_OK)
        return status;

    std::uint8_t foundUid[kMaxUidSize];
    unsigned length = 0;
    std::uint8_t foundSak = 0;
    for (unsigned level = 0;; ++level) {
        const std::uint8_t code = kCascadeLevels[level];
        std::uint8_t part[kUidPartSize];
        if ((status = Fetch(call, address, Payload(CMD_ANTICOLL).add(code), part, kUidPartSize)) != STATUS_OK)
            return status;
        Payload select(CMD_SELECT);
        select.add(code).add(part, kUidPartSize);
        if ((status = Fetch(call, address, select, &foundSak, 1)) != STATUS_OK)
            return status;
        if ((foundSak & kSakUidNotComplete) == 0) {
            for (std::uint8_t byte : part)
                foundUid[length++] = byte;
            break;
        }
        // A level that does not end the UID carries the cascade tag and three UID bytes; there are three levels.
        if (part[0] != kCascadeTag || level + 1 == sizeof kCascadeLevels)
            return ERR_FRAME;
        for (unsigned i = 1; i < kUidPartSize; ++i)
            foundUid[length++] = part[i];
    }

    for (unsigned i = 0; i < kAtqaSize; ++i)
        atqa[i] = foundAtqa[i];
    for (unsigned i = 0; i < length; ++i)
        uid[i] = foundUid[i];
    *uidLength = static_cast<unsigned char>(length);
    *sak = foundSak;
    return STATUS_OK;
}
