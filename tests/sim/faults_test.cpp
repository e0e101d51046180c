// Faults on the replies and the emulator's options: each fault option shapes the bytes on the line as it says,
// random faults repeat for the same seed, and the options refuse what they cannot take.
#include <gtest/gtest.h>

#include "protocol/frame.h"
#include "sim/faults.h"
#include "sim/sim_options.h"
#include "tests/sim/sim_harness.h"

using namespace quelt::sim;
using namespace quelt::sim::test;

namespace {

const Bytes kReply = {0x02, 0x00, 0x01, 0x00, 0x01};

Bytes Shaped(FaultInjector &faults)
{
    return SerialBytes(faults.Shape(kReply));
}

TEST(Faults, NoFaultLeavesTheReplyAsItIs)
{
    FaultInjector faults(FaultOptions{});
    EXPECT_EQ(Hex(Shaped(faults)), Hex(kReply));
}

TEST(Faults, NoiseComesBeforeTheReplyAndHoldsNoStartByte)
{
    FaultOptions options;
    options.noise = 200;
    FaultInjector faults(options);
    WireReply reply = faults.Shape(kReply);
    ASSERT_EQ(reply.pieces.size(), 2u);
    EXPECT_FALSE(reply.pieces[0].isFrame);
    ASSERT_EQ(reply.pieces[0].bytes.size(), 200u);
    for (std::uint8_t byte : reply.pieces[0].bytes)
        EXPECT_FALSE(quelt::IsResponseStart(byte)) << Hex({byte});
    EXPECT_EQ(Hex(reply.pieces[1].bytes), Hex(kReply));
}

TEST(Faults, EmptyFrameComesBeforeTheReply)
{
    FaultOptions options;
    options.emptyFrames = true;
    FaultInjector faults(options);
    EXPECT_EQ(Hex(Shaped(faults)), "02 00 00 00 02 00 01 00 01");
}

TEST(Faults, AltStartReplacesOnlyTheStartByte)
{
    FaultOptions options;
    options.altStart = true;
    FaultInjector faults(options);
    EXPECT_EQ(Hex(Shaped(faults)), "A2 00 01 00 01");
}

TEST(Faults, CorruptEveryThirdFlipsABitOfItsCheckByte)
{
    FaultOptions options;
    options.corruptEvery = 3;
    FaultInjector faults(options);
    std::string seen;
    for (int i = 0; i < 6; ++i)
        seen += Hex({Shaped(faults).back()}) + " ";
    EXPECT_EQ(seen, "01 01 00 01 01 00 ");
}

TEST(Faults, DropEverySecondLosesThatReply)
{
    FaultOptions options;
    options.dropEvery = 2;
    FaultInjector faults(options);
    std::string seen;
    for (int i = 0; i < 4; ++i)
        seen += faults.Shape(kReply).pieces.empty() ? "lost " : "sent ";
    EXPECT_EQ(seen, "sent lost sent lost ");
}

TEST(Faults, DelayIsCarriedWithTheReply)
{
    FaultOptions options;
    options.delayMs = 250;
    EXPECT_EQ(FaultInjector(options).Shape(kReply).delayMs, 250u);
}

std::string RandomRun(std::uint64_t seed, double probability)
{
    FaultOptions options;
    options.randomProbability = probability;
    options.seed = seed;
    FaultInjector faults(options);
    std::string run;
    for (int i = 0; i < 40; ++i) {
        WireReply reply = faults.Shape(kReply);
        run +=
            reply.pieces.empty() ? "drop " : Hex(SerialBytes(reply)) + (reply.delayMs ? " +delay " : " ") + "| ";
    }
    return run;
}

TEST(Faults, RandomFaultsRepeatForTheSameSeed)
{
    EXPECT_EQ(RandomRun(7, 0.5), RandomRun(7, 0.5));
    EXPECT_NE(RandomRun(7, 0.5), RandomRun(8, 0.5));
}

TEST(Faults, RandomFaultsStrikeWithTheirProbability)
{
    std::string clean;
    for (int i = 0; i < 40; ++i)
        clean += Hex(kReply) + " | ";
    EXPECT_EQ(RandomRun(3, 0), clean);
    FaultOptions options;
    options.randomProbability = 1;
    FaultInjector faults(options);
    for (int i = 0; i < 40; ++i) {
        WireReply reply = faults.Shape(kReply);
        EXPECT_TRUE(reply.pieces.empty() || reply.delayMs > 0 || SerialBytes(reply) != kReply) << "reply " << i;
    }
}

TEST(Options, EveryOptionIsTaken)
{
    SimOptions options = ParseSimArgs(
        "--card 4k --uid 04112233445566 --load a.eml --save b.json --link /tmp/x --address 0x10 "
        "--version-text 'My Reader 2.0' --serial 0102030405060708 --baud 9600 --noise 3 --corrupt-every 4 "
        "--drop-every 5 --empty-frames --alt-start --delay 20 --random-faults 0.25 --seed 99 --log");
    EXPECT_EQ(options.card, CardKind::Classic4K);
    EXPECT_EQ(Hex(*options.uid), "04 11 22 33 44 55 66");
    EXPECT_EQ(options.loadPath, "a.eml");
    EXPECT_EQ(options.savePath, "b.json");
    EXPECT_EQ(options.linkPath, "/tmp/x");
    EXPECT_EQ(options.identity.address, 0x10);
    EXPECT_EQ(options.identity.versionText, "My Reader 2.0");
    EXPECT_EQ(Hex(Bytes(options.identity.serial.begin(), options.identity.serial.end())),
              "01 02 03 04 05 06 07 08");
    EXPECT_EQ(options.baud, 9600u);
    EXPECT_EQ(options.faults.noise, 3u);
    EXPECT_EQ(options.faults.corruptEvery, 4u);
    EXPECT_EQ(options.faults.dropEvery, 5u);
    EXPECT_TRUE(options.faults.emptyFrames);
    EXPECT_TRUE(options.faults.altStart);
    EXPECT_EQ(options.faults.delayMs, 20u);
    EXPECT_DOUBLE_EQ(options.faults.randomProbability, 0.25);
    EXPECT_EQ(options.faults.seed, 99u);
    EXPECT_TRUE(options.log);
    EXPECT_EQ(ParseSimArgs("--card=none").card, std::nullopt);
}

TEST(Options, MistakesAreRefusedWithTheOptionNamed)
{
    struct Case {
        const char *words;
        const char *message;
    } cases[] = {
        {"--cards", "not expected: --cards"},
        {"--card 8k", "--card: 8k not in {mini,1k,2k,4k,none}"},
        {"--sak 0C", "--sak: a SAK with bit 04 says the UID goes on at the next cascade level"},
        {"--sak 8", "--sak: '8' is not 2 hex digits"},
        {"--uid 1122", "--uid: '1122' is not 8 or 14 hex digits"},
        {"--uid 88223344", "--uid: a UID cannot begin with 88"},
        {"--serial 01020304", "--serial: '01020304' is not 16 hex digits"},
        {"--address 256", "--address: Value 256 not in range 0 to 255"},
        {"--address -1", "--address: Value -1 not in range"},
        {"--baud 0", "--baud: Value 0 not in range 1 to"},
        {"--random-faults 2", "--random-faults: Value 2 not in range"},
        {"--seed -1", "--seed: Value -1"},
        {"--delay", "--delay: 1 required"},
        {"--log=maybe", "Could not convert: --log = maybe"},
        {"--card none --uid 11223344", "--uid: needs a card"},
        {"--uid 11223344 --card none", "--uid: needs a card"},
        {"--card none --load a.eml", "--load: needs a card"},
        {"--card none --save x.bin", "--save: needs a card"},
        {"--bus 1,1", "address 1 is on the bus twice"},
        {"--bus 1,256", "'256' is not an address from 0 to 255"},
        {"--bus 1,,2", "'' is not an address"},
        {"--bus 0x", "'0x' is not an address"},
        {"--bus 1=1122", "the UID of address 1, '1122', is not 8 or 14 hex digits"},
        {"--bus 1=88223344", "begins with 88"},
        {"--card none --bus 1=11223344", "a UID needs a card"},
        {"--bus 1 --address 2", "--address excludes --bus"},
        {"--bus 1 --load a.eml", "--load excludes --bus"},
        {"--save a.eml --bus 1", "--save excludes --bus"},
    };
    for (const Case &c : cases) {
        std::string message;
        try {
            ParseSimArgs(c.words);
        } catch (const UsageError &error) {
            message = error.what();
        }
        EXPECT_NE(message.find(c.message), std::string::npos) << c.words << ": " << message;
    }
}

TEST(Options, QuotesGroupWordsOfALine)
{
    struct Case {
        const char *line;
        const char *versionText;
    } cases[] = {
        {"--version-text 'b c'", "b c"},
        {"--version-text \"d \\\"e\\\"\"", "d \"e\""},
        {"--version-text=\"f g\"", "f g"},
        {"  --log   --version-text   `h i`  ", "h i"},
        {"--version-text 'unclosed to the end", "unclosed to the end"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ParseSimArgs(c.line).identity.versionText, c.versionText) << c.line;
}

}  // namespace
