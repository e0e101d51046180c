// Several readers on one line: each answers its own address with its own card and serial number, nobody
// answers an address no reader has, and two readers at one address drown each other out.
#include <gtest/gtest.h>

#include "protocol/frame.h"
#include "sim/session.h"
#include "tests/sim/sim_harness.h"

using namespace quelt::sim;
using namespace quelt::sim::test;

namespace {

// The reply to `payload` sent to `address`: "address: payload" in hex, or "silent".
std::string Exchange(SimSession &line, std::uint8_t address, const Bytes &payload)
{
    Bytes request(payload.size() + quelt::kFrameOverhead);
    quelt::BuildFrame(quelt::FRAME_STX, address, payload.data(), static_cast<std::uint8_t>(payload.size()),
                      request.data());
    WireReply reply;
    if (!line.Serve(request, reply))
        return "silent";
    Bytes frame = SerialBytes(reply);
    return Hex({frame.at(1)}) + ": " + Hex(Bytes(frame.begin() + 3, frame.end() - 1));
}

TEST(Bus, EachReaderAnswersItsOwnAddressWithItsOwnCard)
{
    SimSession line(ParseSimArgs("--bus 1,2=11223344,0x10 --card mini"));
    struct Case {
        std::uint8_t address;
        const char *uid;     // from anticollision, after the status
        const char *serial;  // from the serial-number request
    } cases[] = {
        {1, "01: 00 DE AD BE 01", "01: 00 51 55 45 4C 54 00 00 01"},
        {2, "02: 00 11 22 33 44", "02: 00 51 55 45 4C 54 00 00 02"},
        {0x10, "10: 00 DE AD BE 10", "10: 00 51 55 45 4C 54 00 00 10"},
        {0, "silent", "silent"},
        {3, "silent", "silent"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.address));
        Exchange(line, c.address, {0x31, 0x52});
        EXPECT_EQ(Exchange(line, c.address, {0x32, 0x93}), c.uid);
        EXPECT_EQ(Exchange(line, c.address, {0x27}), c.serial);
    }
}

TEST(Bus, TwoReadersAtOneAddressGiveNoReadableReply)
{
    SimSession line(ParseSimArgs("--bus 1,2"));
    EXPECT_EQ(Exchange(line, 1, {0x24, 0x02}), "02: 00") << "the reply already comes from address 2";
    EXPECT_EQ(Exchange(line, 2, {0x25}), "silent");
    EXPECT_EQ(Exchange(line, 1, {0x25}), "silent");
}

TEST(Bus, AddressesInHexAndUidsOfSevenBytes)
{
    SimOptions options = ParseSimArgs("--uid 04112233445566 --bus 0,0xFE=A1B2C3D4,255");
    ASSERT_EQ(options.bus.size(), 3u);
    EXPECT_EQ(options.bus[1].address, 0xFE);
    EXPECT_EQ(Hex(*options.bus[1].uid), "A1 B2 C3 D4");
    EXPECT_FALSE(options.bus[2].uid);
    SimSession line(options);
    Exchange(line, 255, {0x31, 0x52});
    EXPECT_EQ(Exchange(line, 255, {0x32, 0x93}), "FF: 00 88 04 11 22")
        << "a 7-byte UID, its last byte the address";
}

}  // namespace
