// Card commands: each is its payload, one exchange and its copy-out. The card sequence (request, anticollision,
// select, authenticate, block operations, halt) is the caller's to follow and the reader's to carry out.
#include "api/command.h"
#include "protocol/commands.h"

using namespace quelt;

namespace {

constexpr unsigned kUidSize = 4;
constexpr unsigned kAtqaSize = 2;
constexpr unsigned kKeySize = 6;
constexpr unsigned kValueSize = 4;

}  // namespace

QUELT_COMMAND quelt_request(quelt_link *link, unsigned int address, unsigned int mode, unsigned char *cardType)
{
    if (AnyNull(link, cardType))
        return ERR_PARAM;
    Reply r;
    int status = ExchangeCommand(link, address, Payload(CMD_REQUEST).add((mode & 0xFF) == 0 ? kWupA : kReqA), r);
    if (status == STATUS_OK && !r.copyTo(cardType, kAtqaSize))
        return ERR_FRAME;  // no ATQA in the reply
    return status;
}

QUELT_COMMAND quelt_anticoll(quelt_link *link, unsigned int address, unsigned char *uid)
{
    if (AnyNull(link, uid))
        return ERR_PARAM;
    Reply r;
    int status = ExchangeCommand(link, address, Payload(CMD_ANTICOLL).add(kSelCl1), r);
    if (status == STATUS_OK && !r.copyTo(uid, kUidSize))
        return ERR_FRAME;  // no whole UID in the reply
    return status;
}

QUELT_COMMAND quelt_select(quelt_link *link, unsigned int address, const unsigned char *uid)
{
    if (AnyNull(link, uid))
        return ERR_PARAM;
    Reply r;
    int status = ExchangeCommand(link, address, Payload(CMD_SELECT).add(kSelCl1).add(uid, kUidSize), r);
    // The SAK's "UID not complete" bit: a 7-byte UID needs cascade level 2 before the card is selected.
    if (status == STATUS_OK && r.length >= 1 && (r.data[0] & kSakUidNotComplete) != 0)
        return STATUS_UID_NOT_COMPLETE;
    return status;
}

QUELT_COMMAND quelt_halt(quelt_link *link, unsigned int address)
{
    if (AnyNull(link))
        return ERR_PARAM;
    return ExchangeCommand(link, address, Payload(CMD_HALT));
}

QUELT_COMMAND quelt_load_key(quelt_link *link, unsigned int address, const unsigned char *key)
{
    if (AnyNull(link, key))
        return ERR_PARAM;
    return ExchangeCommand(link, address, Payload(CMD_LOAD_KEY).add(key, kKeySize));
}

QUELT_COMMAND quelt_load_key_from_ee(quelt_link *link, unsigned int address, unsigned int selector1,
                                     unsigned int selector2)
{
    if (AnyNull(link))
        return ERR_PARAM;
    return ExchangeCommand(link, address, Payload(CMD_LOAD_KEY_FROM_EE).add(selector1).add(selector2));
}

QUELT_COMMAND quelt_authentication(quelt_link *link, unsigned int address, unsigned int keyChoice,
                                   unsigned int block, const unsigned char *uid)
{
    if (AnyNull(link, uid))
        return ERR_PARAM;
    Payload p(CMD_AUTHENTICATION);
    p.add((keyChoice & 1) != 0 ? kAuthKeyB : kAuthKeyA).add(block).add(uid, kUidSize);
    return ExchangeCommand(link, address, p);
}

QUELT_COMMAND quelt_read(quelt_link *link, unsigned int address, unsigned int block, unsigned int count,
                         unsigned char *data)
{
    const unsigned blocks = count & 0xFF;
    if (AnyNull(link) || (blocks > 0 && data == nullptr))
        return ERR_PARAM;
    if (blocks > kMaxBlocksPerFrame)
        return ERR_PARAM;  // such a frame cannot exist
    Reply r;
    int status = ExchangeCommand(link, address, Payload(CMD_READ).add(block).add(count), r);
    if (status == STATUS_OK && !r.copyTo(data, kBlockSize * blocks))
        return ERR_FRAME;  // the reader sent fewer bytes than the blocks need
    return status;
}

QUELT_COMMAND quelt_write(quelt_link *link, unsigned int address, unsigned int block, unsigned int count,
                          const unsigned char *data)
{
    const unsigned blocks = count & 0xFF;
    if (AnyNull(link) || (blocks > 0 && data == nullptr))
        return ERR_PARAM;
    if (blocks > kMaxBlocksPerFrame)
        return ERR_PARAM;  // such a frame cannot exist
    Payload p(CMD_WRITE);
    p.add(block).add(count).add(data, kBlockSize * blocks);
    return ExchangeCommand(link, address, p);
}

QUELT_COMMAND quelt_value(quelt_link *link, unsigned int address, unsigned int operation, unsigned int block,
                          const unsigned char *value)
{
    if (AnyNull(link, value))
        return ERR_PARAM;
    Payload p(CMD_VALUE);
    p.add(kValueOp | (operation & 3)).add(block).add(value, kValueSize);
    return ExchangeCommand(link, address, p);
}

QUELT_COMMAND quelt_transfer(quelt_link *link, unsigned int address, unsigned int block)
{
    if (AnyNull(link))
        return ERR_PARAM;
    return ExchangeCommand(link, address, Payload(CMD_TRANSFER).add(block));
}

QUELT_COMMAND quelt_store_key_to_ee(quelt_link *link, unsigned int address, unsigned int selector1,
                                    unsigned int selector2, const unsigned char *key)
{
    if (AnyNull(link, key))
        return ERR_PARAM;
    return ExchangeCommand(link, address,
                           Payload(CMD_STORE_KEY_TO_EE).add(selector1).add(selector2).add(key, kKeySize));
}
