#include "sim/reader.h"

#include <algorithm>

#include "protocol/commands.h"

namespace quelt::sim {
namespace {

// The payload sizes that do not depend on the payload itself, command code included; 0 for none.
std::size_t FixedLength(std::uint8_t command)
{
    switch (command) {
    case CMD_GET_DEVICE_VER:
    case CMD_GET_DEVICE_ADDR:
    case CMD_GET_DEVICE_SNR:
    case CMD_DEVICE_RESET:
    case CMD_HALT:
        return 1;
    case CMD_SET_DEVICE_BAUD:
    case CMD_SET_DEVICE_ADDR:
    case CMD_SET_RF:
    case CMD_CONTROL_BUZZER:
    case CMD_REQUEST:
    case CMD_ANTICOLL:
    case CMD_TRANSFER:
        return 2;
    case CMD_SET_WIEGAND_MODE:
    case CMD_CONTROL_LED:
    case CMD_LOAD_KEY_FROM_EE:
    case CMD_READ:
        return 3;
    case CMD_SELECT:
        return 6;
    case CMD_LOAD_KEY:
    case CMD_AUTHENTICATION:
    case CMD_VALUE:
        return 7;
    case CMD_SET_DEVICE_SNR:
    case CMD_STORE_KEY_TO_EE:
        return 9;
    default:
        return 0;
    }
}

bool IsCascadeLevel(std::uint8_t sel)
{
    return sel == kSelCl1 || sel == kSelCl2;
}
unsigned CascadeLevelOf(std::uint8_t sel)
{
    return sel == kSelCl1 ? 1 : 2;
}
bool IsBlockCount(std::uint8_t count)
{
    return count >= 1 && count <= kMaxBlocksPerFrame;
}

Key KeyFrom(const std::uint8_t *bytes)
{
    Key key;
    std::copy_n(bytes, kKeySize, key.begin());
    return key;
}

}  // namespace

std::uint32_t BaudRateOfSelector(unsigned selector)
{
    return selector < kBaudSelectors ? kReaderRates[selector] : 0;
}

Reader::Reader(ReaderIdentity identity, std::optional<CardImage> card, BlockZero blockZero)
    : identity_(std::move(identity))
{
    if (card)
        card_.emplace(std::move(*card), blockZero);
    Key transportKey;
    transportKey.fill(0xFF);
    keyStore_.fill(transportKey);
}

std::vector<std::uint8_t> Reader::Execute(const std::uint8_t *payload, std::size_t length)
{
    ++counts_.requests;
    std::vector<std::uint8_t> reply(1);
    std::vector<std::uint8_t> data;
    ReaderStatus status = ReaderStatus::UnknownCommand;
    if (length > 0) {
        std::uint8_t command = payload[0];
        std::size_t fixed = FixedLength(command);
        bool lengthOk = command == CMD_WRITE ? length >= 3 && length == 3 + kBlockSize * payload[2]
                                             : fixed != 0 && length == fixed;
        if (command == CMD_WRITE || fixed != 0)
            status = ReaderStatus::BadArgument;
        if (lengthOk) {
            if (command >= CMD_GET_DEVICE_VER && command <= CMD_DEVICE_RESET)
                status = ExecuteReaderCommand(payload, length, data);
            else if (command == CMD_LOAD_KEY || command == CMD_LOAD_KEY_FROM_EE || command == CMD_STORE_KEY_TO_EE)
                status = ExecuteKeyCommand(payload, length);
            else
                status = ExecuteCardCommand(payload, length, data);
        }
    }
    reply[0] = static_cast<std::uint8_t>(status);
    if (status == ReaderStatus::Ok)
        reply.insert(reply.end(), data.begin(), data.end());
    return reply;
}

void Reader::SetField(bool on)
{
    settings_.fieldOn = on;
    if (card_ && cardInField_)
        card_->SetPowered(on);
}

void Reader::SetCardInField(bool inField)
{
    if (!card_ || inField == cardInField_)
        return;
    cardInField_ = inField;
    card_->SetPowered(false);
    if (inField)
        card_->SetPowered(settings_.fieldOn);
}

ReaderStatus Reader::ExecuteReaderCommand(const std::uint8_t *payload, std::size_t,
                                          std::vector<std::uint8_t> &data)
{
    switch (payload[0]) {
    case CMD_GET_DEVICE_VER: {
        std::size_t size = std::min<std::size_t>(identity_.versionText.size(), 254);
        data.assign(identity_.versionText.begin(), identity_.versionText.begin() + size);
        return ReaderStatus::Ok;
    }
    case CMD_SET_WIEGAND_MODE:
        settings_.wiegand = {payload[1], payload[2]};
        return ReaderStatus::Ok;
    case CMD_SET_DEVICE_BAUD:
        if (payload[1] >= kBaudSelectors)
            return ReaderStatus::BadArgument;
        settings_.baudSelector = payload[1];
        return ReaderStatus::Ok;
    case CMD_SET_DEVICE_ADDR:
        identity_.address = payload[1];
        return ReaderStatus::Ok;
    case CMD_GET_DEVICE_ADDR:
        data.push_back(identity_.address);
        return ReaderStatus::Ok;
    case CMD_SET_DEVICE_SNR:
        std::copy_n(payload + 1, kSerialSize, identity_.serial.begin());
        return ReaderStatus::Ok;
    case CMD_GET_DEVICE_SNR:
        data.assign(identity_.serial.begin(), identity_.serial.end());
        return ReaderStatus::Ok;
    case CMD_SET_RF:
        if (payload[1] > 1)
            return ReaderStatus::BadArgument;
        SetField(payload[1] == 1);
        return ReaderStatus::Ok;
    case CMD_CONTROL_LED:
        settings_.led = {payload[1], payload[2]};
        return ReaderStatus::Ok;
    case CMD_CONTROL_BUZZER:
        settings_.buzzer = payload[1];
        return ReaderStatus::Ok;
    case CMD_DEVICE_RESET:
        // The key store, address, serial number, baud and Wiegand settings live in EE and survive a reset.
        loadedKey_.reset();
        settings_.led = {};
        settings_.buzzer = 0;
        SetField(false);
        SetField(true);
        return ReaderStatus::Ok;
    default:
        return ReaderStatus::UnknownCommand;
    }
}

ReaderStatus Reader::ExecuteKeyCommand(const std::uint8_t *payload, std::size_t)
{
    if (payload[0] == CMD_LOAD_KEY) {
        loadedKey_ = KeyFrom(payload + 1);
        return ReaderStatus::Ok;
    }
    if (payload[1] >= kKeyStoreBanks || payload[2] >= kKeyStoreSectors)
        return ReaderStatus::BadArgument;
    Key &slot = keyStore_[payload[1] * kKeyStoreSectors + payload[2]];
    if (payload[0] == CMD_STORE_KEY_TO_EE)
        slot = KeyFrom(payload + 3);
    else
        loadedKey_ = slot;
    return ReaderStatus::Ok;
}

ReaderStatus Reader::ExecuteCardCommand(const std::uint8_t *payload, std::size_t, std::vector<std::uint8_t> &data)
{
    std::uint8_t command = payload[0];
    // Argument checks come first: the reader refuses such a request without sending anything to the card.
    switch (command) {
    case CMD_REQUEST:
        if (payload[1] != kReqA && payload[1] != kWupA)
            return ReaderStatus::BadArgument;
        break;
    case CMD_ANTICOLL:
    case CMD_SELECT:
        if (!IsCascadeLevel(payload[1]))
            return ReaderStatus::BadArgument;
        break;
    case CMD_AUTHENTICATION:
        if (payload[1] != kAuthKeyA && payload[1] != kAuthKeyB)
            return ReaderStatus::BadArgument;
        break;
    case CMD_READ:
    case CMD_WRITE:
        if (!IsBlockCount(payload[2]))
            return ReaderStatus::BadArgument;
        break;
    case CMD_VALUE:
        if ((payload[1] & ~3u) != kValueOp || (payload[1] & 3u) == 3)
            return ReaderStatus::BadArgument;
        break;
    case CMD_HALT:
    case CMD_TRANSFER:
        break;
    default:
        return ReaderStatus::UnknownCommand;
    }
    if (!card_ || !cardInField_)
        return ReaderStatus::NoCard;
    Card &card = *card_;

    switch (command) {
    case CMD_REQUEST: {
        std::array<std::uint8_t, 2> atqa;
        if (!card.Request(payload[1] == kWupA, atqa))
            return ReaderStatus::NoCard;
        data.assign(atqa.begin(), atqa.end());
        return ReaderStatus::Ok;
    }
    case CMD_ANTICOLL: {
        std::array<std::uint8_t, 4> uid;
        if (!card.Anticollision(CascadeLevelOf(payload[1]), uid))
            return ReaderStatus::NoCard;
        data.assign(uid.begin(), uid.end());
        return ReaderStatus::Ok;
    }
    case CMD_SELECT: {
        std::uint8_t sak;
        if (!card.Select(CascadeLevelOf(payload[1]), payload + 2, sak))
            return ReaderStatus::NoCard;
        data.push_back(sak);
        return ReaderStatus::Ok;
    }
    case CMD_HALT:
        return card.Halt() ? ReaderStatus::Ok : ReaderStatus::NoCard;
    case CMD_AUTHENTICATION: {
        ReaderStatus status = card.Authenticate(payload[1] == kAuthKeyA ? KeyType::A : KeyType::B, payload[2],
                                                payload + 3, loadedKey_ ? &*loadedKey_ : nullptr);
        ++counts_.authentications;
        if (status != ReaderStatus::Ok)
            ++counts_.failedAuthentications;
        return status;
    }
    case CMD_READ: {
        std::vector<std::uint8_t> blocks(kBlockSize * payload[2]);
        ReaderStatus status = card.Read(payload[1], payload[2], blocks.data());
        if (status == ReaderStatus::Ok)
            data = std::move(blocks);
        return status;
    }
    case CMD_WRITE:
        return card.Write(payload[1], payload[2], payload + 3);
    case CMD_VALUE: {
        static constexpr ValueOperation kOperations[] = {ValueOperation::Decrement, ValueOperation::Increment,
                                                         ValueOperation::Restore};
        return card.Value(kOperations[payload[1] & 3u], payload[2], Int32FromLittleEndian(payload + 3));
    }
    case CMD_TRANSFER:
        return card.Transfer(payload[1]);
    }
    return ReaderStatus::UnknownCommand;
}

}  // namespace quelt::sim
