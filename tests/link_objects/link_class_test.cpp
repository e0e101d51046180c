// quelt::Link from quelt.hpp: two readers driven at once from two threads, each link with its own card, a
// link's port closed when the object goes, moved or not, and a receive time-out given to the open.
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "quelt.hpp"
#include "tests/support/card_cycle.h"
#include "tests/support/pty_peer.h"
#include "tests/support/sim_process.h"

using quelt::test::Hex;
using quelt::test::SimProcess;

namespace {

struct Reader {
    const char *uid;
    quelt::Uid bytes;
};

// One card cycle on its own link: find the card, check its UID, write and read back a block of its own.
int CardCycles(quelt::Link &link, const quelt::Uid &uid, int cycles)
{
    int wrong = 0;
    quelt::Block pattern{};
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<std::uint8_t>(uid[i % 4] + i);
    for (int i = 0; i < cycles; ++i) {
        auto atqa = link.request(0, quelt::RequestMode::WakeAll);
        auto found = link.anticoll(0);
        if (!atqa || !found || found.value != uid) {
            ++wrong;
            continue;
        }
        bool ok = link.select(0, uid).ok() && link.loadKey(0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}).ok() &&
                  link.authenticate(0, quelt::KeyType::A, 4, uid).ok() && link.write(0, 4, pattern).ok();
        auto block = link.read(0, 4);
        wrong += !ok || !block || block.value != pattern;
        link.halt(0);
    }
    return wrong;
}

TEST(LinkClass, TwoReadersAtOnceFromTwoThreads)
{
    const Reader readers[2] = {{"11223344", {0x11, 0x22, 0x33, 0x44}}, {"A1B2C3D4", {0xA1, 0xB2, 0xC3, 0xD4}}};
    SimProcess first({"--uid", readers[0].uid});
    SimProcess second({"--uid", readers[1].uid});
    ASSERT_FALSE(first.path().empty());
    ASSERT_FALSE(second.path().empty());
    auto a = quelt::Link::open(first.path().c_str(), 115200);
    auto b = quelt::Link::open(second.path().c_str(), 115200);
    ASSERT_TRUE(a) << a.status.name();
    ASSERT_TRUE(b) << b.status.name();

    int wrong[2] = {-1, -1};
    std::thread one([&] { wrong[0] = CardCycles(a.value, readers[0].bytes, 300); });
    std::thread two([&] { wrong[1] = CardCycles(b.value, readers[1].bytes, 300); });
    one.join();
    two.join();
    EXPECT_EQ(wrong[0], 0);
    EXPECT_EQ(wrong[1], 0);

    auto version = a.value.deviceVersion(0);
    ASSERT_TRUE(version);
    EXPECT_EQ(version.value.view(), "quelt-sim 1.0");
    auto serial = b.value.deviceSerial(0);
    ASSERT_TRUE(serial);
    EXPECT_EQ(Hex(serial.value.data(), serial.value.size()), "51 55 45 4C 54 00 00 01");
}

TEST(LinkClass, ThePortClosesWithTheLastOwner)
{
    SimProcess sim({});
    ASSERT_FALSE(sim.path().empty());
    {
        auto opened = quelt::Link::open(sim.path().c_str(), 115200);
        ASSERT_TRUE(opened);
        quelt::Link moved = std::move(opened.value);
        EXPECT_FALSE(opened.value.isOpen());
        EXPECT_EQ(opened.value.halt(0), quelt::Status(ERR_PARAM))
            << "a moved-from link answers, and sends nothing";
        EXPECT_EQ(quelt::Link::open(sim.path().c_str(), 115200).status, quelt::Status(ERR_PORT)) << "held";
        EXPECT_EQ(quelt::Link::lastOpenError().view(), "open " + sim.path() + ": Device or resource busy");
        EXPECT_TRUE(moved.lastError().empty());
        EXPECT_TRUE(moved.deviceVersion(0));
    }
    auto again = quelt::Link::open(sim.path().c_str(), 115200);
    EXPECT_TRUE(again) << "the destructor closed the port";
    EXPECT_EQ(again.value.close(), quelt::Status(STATUS_OK));
    EXPECT_EQ(again.value.close(), quelt::Status(ERR_PARAM));
}

// The time-out given to the open is the link's from its first exchange: a reader that never answers fails it
// then, not at the 3000 ms default.
TEST(LinkClass, ATimeOutGivenToTheOpenIsInForceFromTheFirstExchange)
{
    quelt::test::PtyPeer silent;
    auto opened = quelt::Link::open(silent.path().c_str(), 115200, 300);
    ASSERT_TRUE(opened);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(opened.value.halt(0), quelt::Status(ERR_COMM));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(elapsed, 300);
    EXPECT_LT(elapsed, 2500) << "the default 3000 ms would be in force";
}

}  // namespace
