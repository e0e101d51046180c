// The two ways an exchange reaches the reader; ExchangeFrame picks one by the link mode.
#pragma once

#include <cstdint>

#include "exchange.h"

namespace quelt {

// Both take the request frame already built in area.bytes (frameSize bytes) and leave the reply payload there.
int ExchangeSerial(ExchangeArea &area, std::uint32_t frameSize, std::uint8_t &replyLength);
int ExchangeUsb(ExchangeArea &area, std::uint32_t frameSize, std::uint8_t &replyLength);

// The last step of both: the reply's `length` payload bytes and its check byte are in the area.
int AcceptReply(const ExchangeArea &area, std::uint8_t address, std::uint8_t length, std::uint8_t &replyLength);

}  // namespace quelt
