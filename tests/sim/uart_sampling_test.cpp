// The line heard through a UART at its own rate: the bytes sent at that rate or near it, garbage or nothing at
// another.
#include <gtest/gtest.h>

#include "protocol/frame.h"
#include "sim/server/uart_sampling.h"
#include "tests/sim/sim_harness.h"

using namespace quelt::sim;
using namespace quelt::sim::test;

namespace {

Bytes Heard(const Bytes &sent, std::uint32_t senderBaud, std::uint32_t receiverBaud)
{
    return SampleAtRate(sent.data(), sent.size(), senderBaud, receiverBaud);
}

const Bytes kVersionRequest = {0x02, 0x00, 0x01, 0x21, 0x20};

TEST(UartSampling, WhatAUartHearsAtItsOwnRate)
{
    struct Case {
        const char *name;
        Bytes sent;
        std::uint32_t sender;
        std::uint32_t receiver;
        Bytes heard;
    } cases[] = {
        {"the same rate hears what was sent", kVersionRequest, 9600, 9600, kVersionRequest},
        {"2% slow still reads every bit", kVersionRequest, 9600, 9792, kVersionRequest},
        {"2.8% fast still reads every bit", kVersionRequest, 115200, 112000, kVersionRequest},
        {"a custom rate", {0x55, 0xAA, 0x00, 0xFF}, 250000, 250000, {0x55, 0xAA, 0x00, 0xFF}},
        // At twice the receiver's rate the stop bit and the idle line fill the receiver's last five bits.
        {"a zero byte at twice the rate", {0x00}, 19200, 9600, {0xF8}},
        // At half the rate the start bit lasts two of the receiver's bits.
        {"0xFF at half the rate", {0xFF}, 4800, 9600, {0xFE}},
        // Every bit spans twelve of the receiver's: each low bit is a byte without a stop bit.
        {"twelve times too slow: framing errors only", kVersionRequest, 9600, 115200, {}},
        {"twelve times too fast", kVersionRequest, 115200, 9600, {0xF8}},
        {"nothing sent", {}, 9600, 19200, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Hex(Heard(c.sent, c.sender, c.receiver)), Hex(c.heard)) << c.name;
}

// The two requests a probe sends, to every address, at every rate a reader can be set to: a reader at any
// other of those rates never hears them as sent.
TEST(UartSampling, TheReadersRatesNeverHearEachOther)
{
    const std::uint32_t rates[] = {9600, 19200, 38400, 57600, 115200};
    for (std::uint8_t command : {0x21, 0x25})
        for (unsigned address = 0; address < 256; ++address) {
            Bytes request(5);
            quelt::BuildFrame(quelt::FRAME_STX, static_cast<std::uint8_t>(address), &command, 1, request.data());
            for (std::uint32_t sender : rates)
                for (std::uint32_t receiver : rates) {
                    if (sender != receiver) {
                        ASSERT_NE(Hex(Heard(request, sender, receiver)), Hex(request))
                            << sender << " to " << receiver << ": " << Hex(request);
                    }
                }
        }
}

}  // namespace
