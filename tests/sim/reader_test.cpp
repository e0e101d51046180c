// The reader's own commands, its argument checks and its key store, and the frame layer in front of them.
#include <gtest/gtest.h>

#include "protocol/frame.h"
#include "tests/sim/sim_harness.h"

using namespace quelt::sim;
using namespace quelt::sim::test;
using quelt::ReaderStatus;

namespace {

const Bytes kBadArgument = Status(ReaderStatus::BadArgument);
const Bytes kUnknown = Status(ReaderStatus::UnknownCommand);

TEST(ReaderStatuses, NoneIsOneOfTheLibrarysOwnCodes)
{
    for (ReaderStatus status :
         {ReaderStatus::NoCard, ReaderStatus::AuthFailed, ReaderStatus::NotPermitted, ReaderStatus::BadValueBlock,
          ReaderStatus::BadArgument, ReaderStatus::UnknownCommand}) {
        auto code = static_cast<unsigned>(status);
        EXPECT_NE(code, 0x00u);
        EXPECT_NE(code, 0x04u);
        EXPECT_FALSE(code >= 0x20 && code <= 0x23) << code;
    }
}

struct PayloadCase {
    const char *behaviour;
    Bytes request;
    Bytes reply;
};

TEST(ReaderCommands, EachAnswersAsTheReaderDoes)
{
    const PayloadCase cases[] = {
        {"the version text",
         {0x21},
         Join({{0x00}, Bytes{'q', 'u', 'e', 'l', 't', '-', 's', 'i', 'm', ' ', '1', '.', '0'}})},
        {"the Wiegand mode is taken", {0x22, 0x01, 0x02}, {0x00}},
        {"a baud selector it has", {0x23, 0x00}, {0x00}},
        {"a baud selector it does not have", {0x23, 0x05}, kBadArgument},
        {"its address", {0x25}, {0x00, 0x00}},
        {"the serial number", {0x27}, {0x00, 'Q', 'U', 'E', 'L', 'T', 0x00, 0x00, 0x01}},
        {"field on", {0x2A, 0x01}, {0x00}},
        {"field off", {0x2A, 0x00}, {0x00}},
        {"a field argument that is neither", {0x2A, 0x02}, kBadArgument},
        {"the LED", {0x2B, 0x01, 0x02}, {0x00}},
        {"the buzzer", {0x2C, 0x10}, {0x00}},
        {"a reset", {0x2D}, {0x00}},
        {"0x28 is not a command", {0x28}, kUnknown},
        {"0x29 is not a command", {0x29}, kUnknown},
        {"0x40 is not a command", {0x40, 0x01}, kUnknown},
        {"an empty payload", {}, kUnknown},
        {"a version request with a parameter", {0x21, 0x00}, kBadArgument},
        {"a serial number of seven bytes", {0x26, 1, 2, 3, 4, 5, 6, 7}, kBadArgument},
        {"a request code that is neither REQA nor WUPA", {0x31, 0x27}, kBadArgument},
        {"a cascade level it does not have", {0x32, 0x97}, kBadArgument},
        {"an authentication code that is neither key A nor key B", {0x37, 0x62, 4, 1, 2, 3, 4}, kBadArgument},
        {"a read of no blocks", {0x38, 0x04, 0x00}, kBadArgument},
        {"a read of 16 blocks", {0x38, 0x04, 0x10}, kBadArgument},
        {"a write whose data is short of its count", Join({{0x39, 0x04, 0x02}, Bytes(16, 0)}), kBadArgument},
        {"value operation C3", {0x3A, 0xC3, 0x04, 0, 0, 0, 0}, kBadArgument},
        {"a key-store selector past key B", {0x36, 0x02, 0x00}, kBadArgument},
        {"a key-store sector past 39", {0x3C, 0x00, 0x28, 1, 2, 3, 4, 5, 6}, kBadArgument},
    };
    for (const PayloadCase &c : cases) {
        Harness reader;
        EXPECT_EQ(Hex(reader.Run(c.request)), Hex(c.reply)) << c.behaviour;
    }
}

TEST(ReaderCommands, SettingsAreKept)
{
    Harness reader;
    reader.Run({0x22, 0x05, 0x06});
    reader.Run({0x23, 0x01});
    reader.Run({0x2B, 0x07, 0x08});
    reader.Run({0x2C, 0x09});
    const ReaderSettings &settings = reader.reader().settings();
    EXPECT_EQ(Hex({settings.wiegand[0], settings.wiegand[1], settings.baudSelector, settings.led[0],
                   settings.led[1], settings.buzzer}),
              "05 06 01 07 08 09");
    EXPECT_EQ(BaudRateOfSelector(settings.baudSelector), 19200u);
}

TEST(ReaderCommands, SerialNumberIsStoredAndReadBack)
{
    Harness reader;
    EXPECT_EQ(Hex(reader.Run({0x26, 0, 0, 0, 0, 0, 0, 0, 0})), "00");
    EXPECT_EQ(Hex(reader.Run({0x27})), "00 00 00 00 00 00 00 00 00");
    reader.Run({0x26, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80});
    EXPECT_EQ(Hex(reader.Run({0x27})), "00 10 20 30 40 50 60 70 80");
}

TEST(ReaderCommands, NoCardInTheFieldAnswersNoCard)
{
    Reader reader(ReaderIdentity{}, std::nullopt);
    Bytes request = {0x31, 0x52};
    EXPECT_EQ(Hex(reader.Execute(request.data(), request.size())), Hex(Status(ReaderStatus::NoCard)));
}

TEST(KeyStore, StoredKeyAuthenticatesAfterAReset)
{
    const Bytes key = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    CardImage card = MakeBlankCard(CardKind::Classic1K, kUid4);
    std::copy(key.begin(), key.end(), card.blocks[11].begin());
    Harness reader(card);
    EXPECT_EQ(Hex(reader.Run(Join({{0x3C, 0x00, 0x02}, key}))), "00");
    EXPECT_EQ(Hex(reader.Run({0x2D})), "00");
    ASSERT_TRUE(reader.Select());
    EXPECT_EQ(Hex(reader.Run({0x37, 0x60, 0x08, 0x11, 0x22, 0x33, 0x44})), Hex(Status(ReaderStatus::AuthFailed)))
        << "the reset forgot the loaded key";
    ASSERT_TRUE(reader.Select());
    EXPECT_EQ(Hex(reader.Run({0x36, 0x00, 0x02})), "00");
    EXPECT_EQ(Hex(reader.Run({0x37, 0x60, 0x08, 0x11, 0x22, 0x33, 0x44})), "00") << "the store kept the key";
}

TEST(KeyStore, EmptySlotsHoldTheTransportKey)
{
    Harness reader;
    ASSERT_TRUE(reader.Select());
    EXPECT_EQ(Hex(reader.Run({0x36, 0x01, 0x27})), "00");
    EXPECT_EQ(Hex(reader.Run({0x37, 0x60, 0x04, 0x11, 0x22, 0x33, 0x44})), "00");
}

Bytes Frame(std::uint8_t address, const Bytes &payload)
{
    Bytes frame(payload.size() + quelt::kFrameOverhead);
    quelt::BuildFrame(quelt::FRAME_STX, address, payload.data(), static_cast<std::uint8_t>(payload.size()),
                      frame.data());
    return frame;
}

TEST(FrameLayer, RepliesWithAFrameFromItsAddress)
{
    Emulator emulator(Reader(ReaderIdentity{}, MakeBlankCard(CardKind::Classic1K, kUid4)));
    Bytes reply;
    ASSERT_TRUE(emulator.HandleRequest(Frame(0, {0x34}), reply));
    EXPECT_EQ(Hex(reply), "02 00 01 01 00") << "halt with no card selected: no card";
}

TEST(FrameLayer, StaysSilentForAnotherAddressOrABadCheck)
{
    Emulator emulator(Reader(ReaderIdentity{}, std::nullopt));
    Bytes reply;
    EXPECT_FALSE(emulator.HandleRequest(Frame(1, {0x21}), reply));
    Bytes corrupt = Frame(0, {0x21});
    corrupt.back() ^= 0x80;
    EXPECT_FALSE(emulator.HandleRequest(corrupt, reply));
    EXPECT_TRUE(reply.empty());
}

TEST(FrameLayer, NewAddressTakesEffectAtOnce)
{
    Emulator emulator(Reader(ReaderIdentity{}, std::nullopt));
    Bytes reply;
    ASSERT_TRUE(emulator.HandleRequest(Frame(0, {0x24, 0x07}), reply));
    EXPECT_EQ(Hex(reply), "02 07 01 00 06") << "the reply already comes from the new address";
    EXPECT_FALSE(emulator.HandleRequest(Frame(0, {0x25}), reply));
    ASSERT_TRUE(emulator.HandleRequest(Frame(7, {0x25}), reply));
    EXPECT_EQ(Hex(reply), "02 07 02 00 07 02");
}

TEST(FrameLayer, ParserSkipsBytesBeforeTheStartAndCutsWholeFrames)
{
    RequestParser parser;
    Bytes stream = Join({{0x55, 0xFF}, Frame(0, {0x34}), Frame(0, {}), Frame(0, Bytes(255, 0x02))});
    std::vector<Bytes> frames;
    for (std::uint8_t byte : stream) {
        if (parser.Feed(byte))
            frames.push_back(parser.frame());
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(Hex(frames[0]), "02 00 01 34 35");
    EXPECT_EQ(Hex(frames[1]), "02 00 00 00");
    EXPECT_EQ(frames[2].size(), 259u);
}

}  // namespace
