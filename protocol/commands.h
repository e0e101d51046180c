// Command codes: payload byte 0 of every request.
#pragma once

#include <cstdint>

namespace quelt {

// Reader management
constexpr std::uint8_t CMD_GET_DEVICE_VER = 0x21;
constexpr std::uint8_t CMD_SET_WIEGAND_MODE = 0x22;
constexpr std::uint8_t CMD_SET_DEVICE_BAUD = 0x23;
constexpr std::uint8_t CMD_SET_DEVICE_ADDR = 0x24;
constexpr std::uint8_t CMD_GET_DEVICE_ADDR = 0x25;
constexpr std::uint8_t CMD_SET_DEVICE_SNR = 0x26;
constexpr std::uint8_t CMD_GET_DEVICE_SNR = 0x27;
constexpr std::uint8_t CMD_SET_RF = 0x2A;
constexpr std::uint8_t CMD_CONTROL_LED = 0x2B;
constexpr std::uint8_t CMD_CONTROL_BUZZER = 0x2C;
constexpr std::uint8_t CMD_DEVICE_RESET = 0x2D;

// Card
constexpr std::uint8_t CMD_REQUEST = 0x31;
constexpr std::uint8_t CMD_ANTICOLL = 0x32;
constexpr std::uint8_t CMD_SELECT = 0x33;
constexpr std::uint8_t CMD_HALT = 0x34;
constexpr std::uint8_t CMD_LOAD_KEY = 0x35;
constexpr std::uint8_t CMD_LOAD_KEY_FROM_EE = 0x36;
constexpr std::uint8_t CMD_AUTHENTICATION = 0x37;
constexpr std::uint8_t CMD_READ = 0x38;
constexpr std::uint8_t CMD_WRITE = 0x39;
constexpr std::uint8_t CMD_VALUE = 0x3A;
constexpr std::uint8_t CMD_TRANSFER = 0x3B;
constexpr std::uint8_t CMD_STORE_KEY_TO_EE = 0x3C;

// ISO/IEC 14443-3 and MIFARE codes the commands place in payloads
constexpr std::uint8_t kReqA = 0x26;        // idle cards only
constexpr std::uint8_t kWupA = 0x52;        // halted cards too
constexpr std::uint8_t kSelCl1 = 0x93;      // cascade level 1
constexpr std::uint8_t kSelCl2 = 0x95;      // cascade level 2, the rest of a 7-byte UID
constexpr std::uint8_t kSelCl3 = 0x97;      // cascade level 3, the rest of a 10-byte UID
constexpr std::uint8_t kCascadeTag = 0x88;  // first UID byte of a cascade level that does not end the UID
constexpr std::uint8_t kAuthKeyA = 0x60;
constexpr std::uint8_t kAuthKeyB = 0x61;
constexpr std::uint8_t kValueOp = 0xC0;  // OR the operation: decrement 0, increment 1, restore 2
constexpr std::uint8_t kSakUidNotComplete = 0x04;

}  // namespace quelt
