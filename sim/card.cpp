#include "sim/card.h"

#include <algorithm>
#include <limits>

#include "protocol/commands.h"

namespace quelt::sim {

Card::Card(CardImage image, BlockZero blockZero) : image_(std::move(image)), blockZero_(blockZero) {}

std::array<std::uint8_t, 4> Card::AuthenticationUid() const
{
    std::size_t from = image_.uid.size() - 4;
    return {image_.uid[from], image_.uid[from + 1], image_.uid[from + 2], image_.uid[from + 3]};
}

void Card::SetPowered(bool powered)
{
    if (!powered) {
        state_ = CardState::Off;
        wokenFromHalt_ = false;
        cascadeLevelsDone_ = 0;
        sector_.reset();
        buffer_.reset();
    } else if (state_ == CardState::Off) {
        state_ = CardState::Idle;
    }
}

void Card::EndSession()
{
    if (state_ == CardState::Ready || state_ == CardState::Active)
        state_ = wokenFromHalt_ ? CardState::Halt : CardState::Idle;
    cascadeLevelsDone_ = 0;
    sector_.reset();
    buffer_.reset();
}

ReaderStatus Card::Refuse(ReaderStatus status)
{
    EndSession();
    return status;
}

// A request reaches a card that is already awake as if it had first fallen back to rest: REQA then finds it
// again unless it was woken from halt, WUPA always does.
bool Card::Request(bool wakeUp, std::array<std::uint8_t, 2> &atqa)
{
    EndSession();
    if (state_ == CardState::Off || (state_ == CardState::Halt && !wakeUp))
        return false;
    wokenFromHalt_ = state_ == CardState::Halt;
    state_ = CardState::Ready;
    atqa = image_.atqa;
    return true;
}

bool Card::Anticollision(unsigned cascadeLevel, std::array<std::uint8_t, 4> &uidPart)
{
    bool sevenByte = image_.uid.size() == 7;
    bool expected = state_ == CardState::Ready && ((cascadeLevel == 1 && cascadeLevelsDone_ == 0) ||
                                                   (cascadeLevel == 2 && sevenByte && cascadeLevelsDone_ == 1));
    if (!expected) {
        EndSession();
        return false;
    }
    const std::vector<std::uint8_t> &uid = image_.uid;
    if (cascadeLevel == 2)
        uidPart = {uid[3], uid[4], uid[5], uid[6]};
    else if (sevenByte)
        uidPart = {kCascadeTag, uid[0], uid[1], uid[2]};
    else
        uidPart = {uid[0], uid[1], uid[2], uid[3]};
    return true;
}

bool Card::Select(unsigned cascadeLevel, const std::uint8_t *uidPart, std::uint8_t &sak)
{
    std::array<std::uint8_t, 4> mine;
    if (!Anticollision(cascadeLevel, mine))
        return false;
    if (!std::equal(mine.begin(), mine.end(), uidPart)) {
        EndSession();
        return false;
    }
    if (image_.uid.size() == 7 && cascadeLevel == 1) {
        cascadeLevelsDone_ = 1;
        sak = kSakUidNotComplete;
        return true;
    }
    cascadeLevelsDone_ = 0;
    state_ = CardState::Active;
    sak = image_.sak;
    return true;
}

bool Card::Halt()
{
    if (!Selected()) {
        EndSession();
        return false;
    }
    EndSession();
    state_ = CardState::Halt;
    return true;
}

ReaderStatus Card::Authenticate(KeyType key, unsigned block, const std::uint8_t *uid, const Key *loadedKey)
{
    if (!Selected())
        return ReaderStatus::NoCard;
    if (block >= image_.blocks.size() || loadedKey == nullptr)
        return Refuse(ReaderStatus::AuthFailed);
    std::array<std::uint8_t, 4> mine = AuthenticationUid();
    const Block &trailer = image_.blocks[TrailerOf(SectorOf(block))];
    std::size_t keyAt = key == KeyType::A ? kTrailerKeyA : kTrailerKeyB;
    if (!std::equal(mine.begin(), mine.end(), uid) ||
        !std::equal(loadedKey->begin(), loadedKey->end(), trailer.begin() + keyAt))
        return Refuse(ReaderStatus::AuthFailed);
    sector_ = SectorOf(block);
    sectorKey_ = key;
    buffer_.reset();
    return ReaderStatus::Ok;
}

// The checks every operation after authentication shares: the block exists, lies in the authenticated sector,
// and the sector's access bits are valid and let the key in at all.
bool Card::InSession(unsigned block) const
{
    if (!sector_ || block >= image_.blocks.size() || SectorOf(block) != *sector_)
        return false;
    AccessConditions access = DecodeAccessBits(&image_.blocks[TrailerOf(*sector_)][kTrailerAccess]);
    return access.valid() && KeyOpensSector(access.condition[3], sectorKey_);
}

bool Card::MayAccess(unsigned block, DataOperation operation) const
{
    if (!InSession(block) || IsTrailer(block))
        return false;
    AccessConditions access = DecodeAccessBits(&image_.blocks[TrailerOf(*sector_)][kTrailerAccess]);
    return DataAllows(access.condition[AccessGroupOf(block)], operation, sectorKey_);
}

Block Card::MaskedTrailer(unsigned block) const
{
    Block shown = image_.blocks[block];
    std::uint8_t condition = DecodeAccessBits(&shown[kTrailerAccess]).condition[3];
    for (const TrailerFieldPlace &place : kTrailerFields) {
        if (!TrailerReadAllows(condition, place.field, sectorKey_))
            std::fill_n(shown.begin() + place.offset, place.size, 0);
    }
    return shown;
}

bool Card::WriteTrailer(unsigned block, const std::uint8_t *bytes, Block &result) const
{
    result = image_.blocks[block];
    std::uint8_t condition = DecodeAccessBits(&result[kTrailerAccess]).condition[3];
    bool changed = false;
    for (const TrailerFieldPlace &place : kTrailerFields) {
        if (TrailerWriteAllows(condition, place.field, sectorKey_)) {
            std::copy_n(bytes + place.offset, place.size, result.begin() + place.offset);
            changed = true;
        }
    }
    return changed;
}

ReaderStatus Card::Read(unsigned block, unsigned count, std::uint8_t *out)
{
    if (!Selected())
        return ReaderStatus::NoCard;
    for (unsigned b = block; b < block + count; ++b) {
        bool allowed = IsTrailer(b) ? InSession(b) : MayAccess(b, DataOperation::Read);
        if (!allowed)
            return Refuse(ReaderStatus::NotPermitted);
    }
    for (unsigned b = block; b < block + count; ++b) {
        Block shown = IsTrailer(b) ? MaskedTrailer(b) : image_.blocks[b];
        std::copy(shown.begin(), shown.end(), out + kBlockSize * (b - block));
    }
    return ReaderStatus::Ok;
}

ReaderStatus Card::Write(unsigned block, unsigned count, const std::uint8_t *in)
{
    if (!Selected())
        return ReaderStatus::NoCard;
    std::vector<Block> written(count);
    for (unsigned i = 0; i < count; ++i) {
        unsigned b = block + i;
        const std::uint8_t *bytes = in + kBlockSize * i;
        bool allowed;
        if (b == 0 && blockZero_ == BlockZero::ReadOnly)
            allowed = false;  // the manufacturer block is read-only on a genuine card
        else if (IsTrailer(b))
            allowed = InSession(b) && WriteTrailer(b, bytes, written[i]);
        else if ((allowed = MayAccess(b, DataOperation::Write)))
            std::copy_n(bytes, kBlockSize, written[i].begin());
        if (!allowed)
            return Refuse(ReaderStatus::NotPermitted);
    }
    for (unsigned i = 0; i < count; ++i)
        image_.blocks[block + i] = written[i];
    if (block == 0)
        TakeIdentityFromBlockZero();
    return ReaderStatus::Ok;
}

// Such a card takes whatever block 0 it is given, a wrong BCC or a SAK of no card included, and answers with it:
// the writer checks what it writes.
void Card::TakeIdentityFromBlockZero()
{
    const Block &zero = image_.blocks[0];
    std::size_t size = image_.uid.size();
    std::copy_n(zero.begin(), size, image_.uid.begin());
    std::size_t at = size == 4 ? 5 : 7;  // a 4-byte UID has its BCC after it
    image_.sak = zero[at];
    image_.atqa = {zero[at + 1], zero[at + 2]};
}

ReaderStatus Card::Value(ValueOperation operation, unsigned block, std::int32_t operand)
{
    if (!Selected())
        return ReaderStatus::NoCard;
    DataOperation right =
        operation == ValueOperation::Increment ? DataOperation::Increment : DataOperation::Decrement;
    if (!MayAccess(block, right))
        return Refuse(ReaderStatus::NotPermitted);
    std::optional<ValueBlock> source = DecodeValueBlock(image_.blocks[block]);
    if (!source)
        return Refuse(ReaderStatus::BadValueBlock);
    std::int64_t result = source->value;
    if (operation == ValueOperation::Increment)
        result += operand;
    else if (operation == ValueOperation::Decrement)
        result -= operand;
    if (result < std::numeric_limits<std::int32_t>::min() || result > std::numeric_limits<std::int32_t>::max())
        return Refuse(ReaderStatus::BadValueBlock);
    buffer_ = TransferBuffer{static_cast<std::int32_t>(result), source->address};
    return ReaderStatus::Ok;
}

ReaderStatus Card::Transfer(unsigned block)
{
    if (!Selected())
        return ReaderStatus::NoCard;
    if (!buffer_ || block == 0 || !MayAccess(block, DataOperation::Decrement))
        return Refuse(ReaderStatus::NotPermitted);
    image_.blocks[block] = EncodeValueBlock(buffer_->value, buffer_->address);
    return ReaderStatus::Ok;
}

}  // namespace quelt::sim
