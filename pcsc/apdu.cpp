#include "pcsc/apdu.h"

#include "mifare/value_block.h"
#include "pcsc/key_store.h"
#include "protocol/commands.h"

namespace quelt::pcsc {

using namespace quelt::mifare;

namespace {

constexpr std::uint8_t kClassReader = 0xFF;

constexpr std::uint8_t kInsGetData = 0xCA;
constexpr std::uint8_t kInsLoadKey = 0x82;
constexpr std::uint8_t kInsGeneralAuthenticate = 0x86;
constexpr std::uint8_t kInsAuthenticate = 0x88;  // the older form, without a data field
constexpr std::uint8_t kInsReadBinary = 0xB0;
constexpr std::uint8_t kInsReadValue = 0xB1;
constexpr std::uint8_t kInsUpdateBinary = 0xD6;
constexpr std::uint8_t kInsValue = 0xD7;

constexpr std::uint8_t kLoadKeyNonVolatile = 0x20;
constexpr std::uint8_t kAuthenticateVersion = 0x01;

// The parts of a short APDU: header, then either Le alone (case 2) or Lc and exactly Lc bytes (case 3).
struct Apdu {
    const std::uint8_t *bytes;
    std::size_t length;

    std::uint8_t p1() const { return bytes[2]; }
    std::uint8_t p2() const { return bytes[3]; }
    unsigned p1p2() const { return static_cast<unsigned>(bytes[2]) << 8 | bytes[3]; }
    // Case 2: the header and Le, nothing else.
    bool HasOnlyLe() const { return length == 5; }
    unsigned Le() const { return bytes[4] == 0 ? 256 : bytes[4]; }
    // Case 3: Lc from 1 to 255 and exactly that many bytes; Lc 0 would open the extended form, not taken here.
    bool HasData() const { return length > 5 && bytes[4] != 0 && length == 5u + bytes[4]; }
    std::size_t Lc() const { return bytes[4]; }
    const std::uint8_t *data() const { return bytes + 5; }
};

bool Refuse(StatusWord status, StatusWord &answer)
{
    answer = status;
    return false;
}

bool KeyTypeOf(std::uint8_t code, KeyType &type)
{
    if (code != kAuthKeyA && code != kAuthKeyB)
        return false;
    type = code == kAuthKeyA ? KeyType::A : KeyType::B;
    return true;
}

bool ParseGetData(const Apdu &apdu, Command &command, StatusWord &answer)
{
    if (!apdu.HasOnlyLe())
        return Refuse(kSwWrongLength, answer);
    // P1 00 the UID, 02 the SAK, 03 the ATQA; 01 asks for the historical bytes of the ATS, which a MIFARE
    // Classic card does not have.
    if (apdu.p2() != 0x00)
        return Refuse(kSwNotSupported, answer);
    switch (apdu.p1()) {
    case 0x00:
        command.instruction = Instruction::GetUid;
        break;
    case 0x02:
        command.instruction = Instruction::GetSak;
        break;
    case 0x03:
        command.instruction = Instruction::GetAtqa;
        break;
    default:
        return Refuse(kSwNotSupported, answer);
    }
    command.le = apdu.Le();
    return true;
}

bool ParseLoadKey(const Apdu &apdu, Command &command, StatusWord &answer)
{
    if (apdu.length < 5 || apdu.length != 5u + apdu.Lc())
        return Refuse(kSwWrongLength, answer);
    if (apdu.Lc() != kKeySize)
        return Refuse(kSwBadKeyLength, answer);
    if (apdu.p1() != 0x00 && apdu.p1() != kLoadKeyNonVolatile)
        return Refuse(kSwNotSupported, answer);
    command.instruction = Instruction::LoadKey;
    command.nonVolatile = apdu.p1() == kLoadKeyNonVolatile;
    command.keyNumber = apdu.p2();
    if (command.nonVolatile ? !IsReaderKeyNumber(command.keyNumber) : !IsVolatileKeyNumber(command.keyNumber))
        return Refuse(kSwBadKeyNumber, answer);
    command.data = apdu.data();
    return true;
}

bool ParseAuthenticate(const Apdu &apdu, Command &command, StatusWord &answer)
{
    std::uint8_t keyTypeCode;
    if (apdu.bytes[1] == kInsGeneralAuthenticate) {
        if (!apdu.HasData() || apdu.Lc() != 5)
            return Refuse(kSwWrongLength, answer);
        const std::uint8_t *data = apdu.data();
        if (apdu.p1p2() != 0 || data[0] != kAuthenticateVersion)
            return Refuse(kSwNotSupported, answer);
        command.block = static_cast<unsigned>(data[1]) << 8 | data[2];
        keyTypeCode = data[3];
        command.keyNumber = data[4];
    } else {
        if (apdu.length != 6)
            return Refuse(kSwWrongLength, answer);
        command.block = apdu.p1p2();
        keyTypeCode = apdu.bytes[4];
        command.keyNumber = apdu.bytes[5];
    }
    if (!KeyTypeOf(keyTypeCode, command.keyType))
        return Refuse(kSwNotSupported, answer);
    command.instruction = Instruction::Authenticate;
    return true;
}

bool ParseReadBinary(const Apdu &apdu, Command &command, StatusWord &answer)
{
    if (!apdu.HasOnlyLe() || apdu.Le() % kBlockSize != 0)
        return Refuse(kSwWrongLength, answer);
    command.instruction = Instruction::ReadBinary;
    command.block = apdu.p1p2();
    command.count = apdu.Le() / kBlockSize;
    return true;
}

bool ParseUpdateBinary(const Apdu &apdu, Command &command, StatusWord &answer)
{
    if (!apdu.HasData() || apdu.Lc() % kBlockSize != 0)
        return Refuse(kSwWrongLength, answer);
    command.instruction = Instruction::UpdateBinary;
    command.block = apdu.p1p2();
    command.count = static_cast<unsigned>(apdu.Lc() / kBlockSize);
    command.data = apdu.data();
    return true;
}

bool ParseValue(const Apdu &apdu, Command &command, StatusWord &answer)
{
    if (!apdu.HasData() || (apdu.Lc() != 5 && apdu.Lc() != 2))
        return Refuse(kSwWrongLength, answer);
    const std::uint8_t *data = apdu.data();
    command.block = apdu.p1p2();
    if (apdu.Lc() == 2) {
        if (data[0] != 0x03)
            return Refuse(kSwNotSupported, answer);
        command.instruction = Instruction::Restore;
        command.target = data[1];
        return true;
    }
    static constexpr Instruction kOperations[] = {Instruction::StoreValue, Instruction::Increment,
                                                  Instruction::Decrement};
    if (data[0] > 2)
        return Refuse(kSwNotSupported, answer);
    command.instruction = kOperations[data[0]];
    // Most significant byte first in the APDU.
    const std::uint8_t littleEndian[4] = {data[4], data[3], data[2], data[1]};
    command.value = Int32FromLittleEndian(littleEndian);
    return true;
}

bool ParseReadValue(const Apdu &apdu, Command &command, StatusWord &answer)
{
    if (!apdu.HasOnlyLe() || (apdu.bytes[4] != 4 && apdu.bytes[4] != 0))
        return Refuse(kSwWrongLength, answer);
    command.instruction = Instruction::ReadValue;
    command.block = apdu.p1p2();
    return true;
}

}  // namespace

bool ParseApdu(const std::uint8_t *bytes, std::size_t length, Command &command, StatusWord &answer)
{
    command = Command{};
    if (bytes == nullptr || length < 4)
        return Refuse(kSwWrongLength, answer);
    if (bytes[0] != kClassReader)
        return Refuse(kSwUnknownClass, answer);
    Apdu apdu{bytes, length};
    switch (bytes[1]) {
    case kInsGetData:
        return ParseGetData(apdu, command, answer);
    case kInsLoadKey:
        return ParseLoadKey(apdu, command, answer);
    case kInsGeneralAuthenticate:
    case kInsAuthenticate:
        return ParseAuthenticate(apdu, command, answer);
    case kInsReadBinary:
        return ParseReadBinary(apdu, command, answer);
    case kInsUpdateBinary:
        return ParseUpdateBinary(apdu, command, answer);
    case kInsValue:
        return ParseValue(apdu, command, answer);
    case kInsReadValue:
        return ParseReadValue(apdu, command, answer);
    default:
        return Refuse(kSwUnknownInstruction, answer);
    }
}

}  // namespace quelt::pcsc
