// Card commands: each is its payload, one exchange and its copy-out. The card sequence (request, anticollision,
// select, authenticate, block operations, halt) is the caller's to follow and the reader's to carry out.
#include "command.h"
#include "commands.h"

using namespace quelt;

#define QUELT_COMMAND extern "C" QUELT_EXPORT int QUELT_CALL

namespace {

constexpr unsigned kUidSize = 4;
constexpr unsigned kAtqaSize = 2;
constexpr unsigned kKeySize = 6;
constexpr unsigned kValueSize = 4;

}  // namespace

QUELT_COMMAND MF_Request(unsigned int address, unsigned int mode, unsigned char *cardType)
{
    Reply r;
    int status = ExchangeCommand(address, Payload(CMD_REQUEST).add((mode & 0xFF) == 0 ? kWupA : kReqA), r);
    if (status == STATUS_OK && !r.copyTo(cardType, kAtqaSize))
        return ERR_FRAME;  // no ATQA in the reply
    return status;
}

QUELT_COMMAND MF_Anticoll(unsigned int address, unsigned char *uid)
{
    Reply r;
    int status = ExchangeCommand(address, Payload(CMD_ANTICOLL).add(kSelCl1), r);
    if (status == STATUS_OK && !r.copyTo(uid, kUidSize))
        return ERR_FRAME;  // no whole UID in the reply
    return status;
}

QUELT_COMMAND MF_Select(unsigned int address, const unsigned char *uid)
{
    Reply r;
    int status = ExchangeCommand(address, Payload(CMD_SELECT).add(kSelCl1).add(uid, kUidSize), r);
    // The SAK's "UID not complete" bit: a 7-byte UID needs cascade level 2 before the card is selected.
    if (status == STATUS_OK && r.length >= 1 && (r.data[0] & kSakUidNotComplete) != 0)
        return STATUS_UID_NOT_COMPLETE;
    return status;
}

QUELT_COMMAND MF_Halt(unsigned int address)
{
    return ExchangeCommand(address, Payload(CMD_HALT));
}

QUELT_COMMAND MF_LoadKey(unsigned int address, const unsigned char *key)
{
    return ExchangeCommand(address, Payload(CMD_LOAD_KEY).add(key, kKeySize));
}

QUELT_COMMAND MF_LoadKeyFromEE(unsigned int address, unsigned int selector1, unsigned int selector2)
{
    return ExchangeCommand(address, Payload(CMD_LOAD_KEY_FROM_EE).add(selector1).add(selector2));
}

QUELT_COMMAND MF_Authentication(unsigned int address, unsigned int keyChoice, unsigned int block,
                                const unsigned char *uid)
{
    Payload p(CMD_AUTHENTICATION);
    p.add((keyChoice & 1) != 0 ? kAuthKeyB : kAuthKeyA).add(block).add(uid, kUidSize);
    return ExchangeCommand(address, p);
}

QUELT_COMMAND MF_Read(unsigned int address, unsigned int block, unsigned int count, unsigned char *data)
{
    if ((count & 0xFF) > kMaxBlocksPerFrame)
        return ERR_PARAM;  // such a frame cannot exist
    Reply r;
    int status = ExchangeCommand(address, Payload(CMD_READ).add(block).add(count), r);
    if (status == STATUS_OK && !r.copyTo(data, kBlockSize * (count & 0xFF)))
        return ERR_FRAME;  // the reader sent fewer bytes than the blocks need
    return status;
}

QUELT_COMMAND MF_Write(unsigned int address, unsigned int block, unsigned int count, const unsigned char *data)
{
    if ((count & 0xFF) > kMaxBlocksPerFrame)
        return ERR_PARAM;  // such a frame cannot exist
    Payload p(CMD_WRITE);
    p.add(block).add(count).add(data, kBlockSize * (count & 0xFF));
    return ExchangeCommand(address, p);
}

QUELT_COMMAND MF_Value(unsigned int address, unsigned int operation, unsigned int block,
                       const unsigned char *value)
{
    Payload p(CMD_VALUE);
    p.add(kValueOp | (operation & 3)).add(block).add(value, kValueSize);
    return ExchangeCommand(address, p);
}

QUELT_COMMAND MF_Transfer(unsigned int address, unsigned int block)
{
    return ExchangeCommand(address, Payload(CMD_TRANSFER).add(block));
}

QUELT_COMMAND MF_StoreKeyToEE(unsigned int address, unsigned int selector1, unsigned int selector2,
                              const unsigned char *key)
{
    return ExchangeCommand(address, Payload(CMD_STORE_KEY_TO_EE).add(selector1).add(selector2).add(key, kKeySize));
}
