// The ways an exchange reaches the reader (the network's is the serial one on a network port, net_link.cpp);
// ExchangeFrame picks one through the link's transport. They only move bytes:
// they take the request frame already built in area.bytes (frameSize bytes), leave the reply's payload and check
// byte there, and report its address and length; ExchangeFrame verifies the check.
#pragma once

#include <cstdint>

#include "link/exchange.h"

namespace quelt {

struct ReceivedFrame {
    std::uint8_t address;
    std::uint8_t length;  // payload bytes, 1 to 255; the check byte follows them in the area
};

int ExchangeSerial(CommLink &link, ExchangeArea &area, std::uint32_t frameSize, ReceivedFrame &reply);
int ExchangeUsb(ExchangeArea &area, std::uint32_t frameSize, ReceivedFrame &reply);

}  // namespace quelt
