// The ways an exchange reaches the reader (the network's is the serial one on a network port, net_link.cpp);
// ExchangeFrame picks one through the link's transport. They only move bytes:
// they take the request frame already built in area.bytes (frameSize bytes), leave the reply's payload and check
// byte there, and report its address and length; ExchangeFrame verifies the check.
#pragma once

#include <cstdint>

#include "link/exchange.h"
#include "link/trace.h"

namespace quelt {

// Each traces the request just before it goes out, after the resynchronisation and the purge.
int ExchangeSerial(CommLink &link, ExchangeArea &area, std::uint32_t frameSize, ReceivedFrame &reply);
int ExchangeUsb(const LinkTrace &trace, ExchangeArea &area, std::uint32_t frameSize, ReceivedFrame &reply);

}  // namespace quelt
