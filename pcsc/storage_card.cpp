#include "pcsc/storage_card.h"

#include <algorithm>
#include <string.h>

#include "card/trailer_checks.h"
#include "mifare/access_conditions.h"
#include "mifare/value_block.h"
#include "protocol/reader_status.h"

namespace quelt::pcsc {

using namespace quelt::mifare;

namespace {

struct Context {
    const CardIdentity &card;
    CardLink &session;
    VolatileKeys &keys;
    Response &response;
    std::optional<CardKind> kind;
};

// After a card stopped answering: the same card is still there (its session lost, now selected again), or it
// is gone.
SlotResult Recover(Context &context)
{
    CardIdentity found;
    switch (context.session.Find(found)) {
    case Outcome::Ok:
        return found.SameCard(context.card) ? SlotResult::Ok : SlotResult::NoCard;
    case Outcome::LinkFailed:
        return SlotResult::LinkFailed;
    default:
        return SlotResult::NoCard;
    }
}

// The answer to an operation that did not succeed; `refused` is the operation's own word for a refusal.
SlotResult Fail(Context &context, Outcome outcome, StatusWord refused)
{
    int status = context.session.status();
    switch (outcome) {
    case Outcome::LinkFailed:
        return SlotResult::LinkFailed;
    case Outcome::NoCard: {
        SlotResult delivery = Recover(context);
        if (delivery == SlotResult::Ok)
            context.response.Answer(kSwNotAuthenticated);
        return delivery;
    }
    default:
        if (status == static_cast<int>(ReaderStatus::BadArgument) ||
            status == static_cast<int>(ReaderStatus::UnknownCommand))
            context.response.Answer(kSwNoDiagnosis);
        else if (status == static_cast<int>(ReaderStatus::BadValueBlock))
            context.response.Answer(kSwNotValueBlock);
        else
            context.response.Answer(refused);
        return SlotResult::Ok;
    }
}

SlotResult Answer(Context &context, StatusWord status)
{
    context.response.Answer(status);
    return SlotResult::Ok;
}

// The checks every block operation makes before it sends anything: a card the driver knows, blocks on it,
// and all of them in the open sector. The status word that refuses, or none.
std::optional<StatusWord> CheckBlocks(const Context &context, unsigned block, unsigned count)
{
    if (!context.kind)
        return kSwNotSupported;
    if (block + count > BlockCount(*context.kind))
        return kSwNoSuchBlock;
    const std::optional<std::size_t> &open = context.session.openSector();
    if (!open || SectorOf(block) != *open || SectorOf(block + count - 1) != *open)
        return kSwNotAuthenticated;
    return std::nullopt;
}

// A value is kept in a data block: never block 0, never a trailer, which a value block would overwrite with
// keys and access bits.
bool IsDataBlock(unsigned block)
{
    return block != 0 && !IsTrailer(block);
}

// The UID, the SAK or the ATQA (in the order the card sends it) of the card, as GET DATA asks for them.
SlotResult GetData(Context &context, const std::uint8_t *bytes, std::size_t size, unsigned le)
{
    if (le < size)
        return Answer(context, WrongLe(static_cast<std::uint8_t>(size)));
    std::copy_n(bytes, size, context.response.bytes.begin());
    context.response.length = size;
    context.response.Finish(kSwSuccess);
    return SlotResult::Ok;
}

SlotResult LoadKey(Context &context, const Command &command)
{
    if (!command.nonVolatile) {
        context.keys.Store(command.keyNumber, command.data);
        return Answer(context, kSwSuccess);
    }
    Outcome outcome = context.session.StoreReaderKey(command.keyNumber, command.data);
    if (outcome == Outcome::LinkFailed)
        return SlotResult::LinkFailed;
    return Answer(context, outcome == Outcome::Ok ? kSwSuccess : kSwFailed);
}

SlotResult Authenticate(Context &context, const Command &command)
{
    if (!context.kind)
        return Answer(context, kSwNotSupported);
    if (command.block >= BlockCount(*context.kind))
        return Answer(context, kSwNoSuchBlock);
    KeyChoice choice;
    const Key *key = nullptr;
    if (IsVolatileKeyNumber(command.keyNumber)) {
        key = context.keys.Find(command.keyNumber);
        if (key == nullptr)
            return Answer(context, kSwKeyNotLoaded);
        choice = {false, command.keyNumber, context.keys.GenerationOf(command.keyNumber)};
    } else if (IsReaderKeyNumber(command.keyNumber)) {
        choice = {true, command.keyNumber, 0};
    } else {
        return Answer(context, kSwKeyNotLoaded);
    }
    // A card that refused something earlier is idle and must be selected again first; one that stopped
    // answering is looked for once more.
    Outcome outcome = Outcome::NoCard;
    for (int attempt = 0; attempt < 2 && outcome == Outcome::NoCard; ++attempt) {
        if (!context.session.selected()) {
            SlotResult delivery = Recover(context);
            if (delivery != SlotResult::Ok)
                return delivery;
        }
        outcome = context.session.Authenticate(command.keyType, command.block, choice, key);
    }
    switch (outcome) {
    case Outcome::Ok:
        return Answer(context, kSwSuccess);
    case Outcome::LinkFailed:
        return SlotResult::LinkFailed;
    default:
        return Fail(context, Outcome::Refused, kSwFailed);
    }
}

SlotResult ReadBinary(Context &context, const Command &command)
{
    if (std::optional<StatusWord> refusal = CheckBlocks(context, command.block, command.count))
        return Answer(context, *refusal);
    Outcome outcome = context.session.Read(command.block, command.count, context.response.bytes.data());
    if (outcome != Outcome::Ok)
        return Fail(context, outcome, kSwRefused);
    context.response.length = kBlockSize * command.count;
    context.response.Finish(kSwSuccess);
    return SlotResult::Ok;
}

// A card writes of a trailer only the fields the key may write and keeps the others without a word. Whether the
// write of `wanted` changes a field the authenticated key may not write, judged from the trailer as the key reads
// it (a field it cannot read counts as changed). `outcome` is the read's.
bool WouldWriteInPart(Context &context, unsigned trailer, const Block &wanted, Outcome &outcome)
{
    CardLink &session = context.session;
    Block shown;
    outcome = session.Read(trailer, 1, shown.data());
    if (outcome != Outcome::Ok) {
        explicit_bzero(shown.data(), shown.size());
        return false;
    }
    // The keys the driver knows to be the card's: those seen to authenticate on the sector, the open one's last.
    SectorKeys keys = session.KnownKeys(SectorOf(trailer));
    if (session.openKeyBytes())
        keys[session.openKeyType()] = session.openKeyBytes();
    TrailerFields refused = card::RefusedTrailerFields(shown, session.openKeyType(), keys, wanted);
    explicit_bzero(shown.data(), shown.size());
    for (KeyType type : {KeyType::A, KeyType::B})
        if (keys[type])
            explicit_bzero(keys[type]->data(), keys[type]->size());
    return refused != 0;
}

// After a trailer write: what the new access bits let the same key read, read in the same session, is what was
// given. Where the key opens nothing under the new bits the application's session ends at its next command
// anyway, and the driver does not open the sector with another key behind its back: nothing is read.
bool TrailerReadsBack(Context &context, unsigned trailer, const Block &wanted, Outcome &outcome)
{
    outcome = Outcome::Ok;
    TrailerReadBack plan = PlanTrailerReadBack(wanted, context.session.openKeyType());
    if (!plan.sameKey || plan.readable == 0)
        return true;
    Block after;
    outcome = context.session.Read(trailer, 1, after.data());
    bool same = outcome == Outcome::Ok && TrailerFieldsDiffering(after, wanted, plan.readable) == 0;
    explicit_bzero(after.data(), after.size());
    return same;
}

SlotResult UpdateBinary(Context &context, const Command &command)
{
    if (std::optional<StatusWord> refusal = CheckBlocks(context, command.block, command.count))
        return Answer(context, *refusal);
    // Access bits that contradict themselves or let no key change them again lock the sector for good, and any
    // local program may send the APDU.
    if (card::RefusedTrailer(command.block, command.count, command.data))
        return Answer(context, kSwRefused);
    unsigned last = command.block + command.count - 1;
    Block wanted;
    bool trailer = IsTrailer(last);
    if (trailer) {
        std::copy_n(command.data + kBlockSize * (command.count - 1), kBlockSize, wanted.begin());
        Outcome outcome = Outcome::Ok;
        bool inPart = WouldWriteInPart(context, last, wanted, outcome);
        if (outcome != Outcome::Ok) {
            explicit_bzero(wanted.data(), wanted.size());
            return Fail(context, outcome, kSwRefused);
        }
        if (inPart) {
            explicit_bzero(wanted.data(), wanted.size());
            return Answer(context, kSwRefused);
        }
    }
    Outcome outcome = context.session.Write(command.block, command.count, command.data);
    if (trailer)
        context.session.Forget(SectorOf(last));  // whatever reached the card
    if (outcome == Outcome::Ok && trailer) {
        Outcome readOutcome = Outcome::Ok;
        bool same = TrailerReadsBack(context, last, wanted, readOutcome);
        explicit_bzero(wanted.data(), wanted.size());
        if (readOutcome != Outcome::Ok)
            return Fail(context, readOutcome, kSwWriteFailed);
        return Answer(context, same ? kSwSuccess : kSwWriteFailed);
    }
    explicit_bzero(wanted.data(), wanted.size());
    return outcome == Outcome::Ok ? Answer(context, kSwSuccess) : Fail(context, outcome, kSwWriteFailed);
}

SlotResult ReadValue(Context &context, const Command &command)
{
    if (std::optional<StatusWord> refusal = CheckBlocks(context, command.block, 1))
        return Answer(context, *refusal);
    Block block;
    Outcome outcome = context.session.Read(command.block, 1, block.data());
    std::optional<ValueBlock> value;
    if (outcome == Outcome::Ok)
        value = DecodeValueBlock(block);
    explicit_bzero(block.data(), block.size());
    if (outcome != Outcome::Ok)
        return Fail(context, outcome, kSwRefused);
    if (!value)
        return Answer(context, kSwNotValueBlock);
    std::uint8_t littleEndian[4];
    Int32ToLittleEndian(value->value, littleEndian);
    std::reverse_copy(littleEndian, littleEndian + 4, context.response.bytes.begin());
    context.response.length = 4;
    context.response.Finish(kSwSuccess);
    return SlotResult::Ok;
}

SlotResult ChangeValue(Context &context, const Command &command)
{
    bool restore = command.instruction == Instruction::Restore;
    unsigned target = restore ? command.target : command.block;
    for (unsigned block : {command.block, target}) {
        if (std::optional<StatusWord> refusal = CheckBlocks(context, block, 1))
            return Answer(context, *refusal);
        if (!IsDataBlock(block))
            return Answer(context, kSwRefused);
    }
    Outcome outcome;
    switch (command.instruction) {
    case Instruction::StoreValue: {
        Block block = EncodeValueBlock(command.value, static_cast<std::uint8_t>(command.block));
        outcome = context.session.Write(command.block, 1, block.data());
        break;
    }
    case Instruction::Increment:
        outcome =
            context.session.ValueAndTransfer(ValueOperation::Increment, command.block, command.value, target);
        break;
    case Instruction::Decrement:
        outcome =
            context.session.ValueAndTransfer(ValueOperation::Decrement, command.block, command.value, target);
        break;
    default:
        outcome = context.session.ValueAndTransfer(ValueOperation::Restore, command.block, 0, target);
        break;
    }
    return outcome == Outcome::Ok ? Answer(context, kSwSuccess) : Fail(context, outcome, kSwRefused);
}

}  // namespace

Response::~Response()
{
    explicit_bzero(bytes.data(), bytes.size());
}

void Response::Finish(StatusWord status)
{
    bytes[length++] = status.sw1;
    bytes[length++] = status.sw2;
}

void Response::Answer(StatusWord status)
{
    length = 0;
    Finish(status);
}

SlotResult RunCommand(const Command &command, const CardIdentity &card, CardLink &session, VolatileKeys &keys,
                      Response &response)
{
    Context context{card, session, keys, response, KindOfSak(card.sak)};
    switch (command.instruction) {
    case Instruction::GetUid:
        return GetData(context, context.card.uid.data(), context.card.uidLength, command.le);
    case Instruction::GetSak:
        return GetData(context, &context.card.sak, 1, command.le);
    case Instruction::GetAtqa:
        return GetData(context, context.card.atqa.data(), context.card.atqa.size(), command.le);
    case Instruction::LoadKey:
        return LoadKey(context, command);
    case Instruction::Authenticate:
        return Authenticate(context, command);
    case Instruction::ReadBinary:
        return ReadBinary(context, command);
    case Instruction::UpdateBinary:
        return UpdateBinary(context, command);
    case Instruction::ReadValue:
        return ReadValue(context, command);
    case Instruction::StoreValue:
    case Instruction::Increment:
    case Instruction::Decrement:
    case Instruction::Restore:
        return ChangeValue(context, command);
    }
    return Answer(context, kSwUnknownInstruction);
}

}  // namespace quelt::pcsc
