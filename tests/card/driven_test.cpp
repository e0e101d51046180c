// The engine's card session driven command by command, as the PC/SC driver drives it, against quelt-sim: each
// call answers a status and sends exactly its own exchanges (no key of the session's own tried, no selection
// behind the caller's back), and the key the reader holds is loaded again once its store slot changed; and a
// session bound to one card's UID, which refuses another.
#include <array>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "card/card_session.h"
#include "card/error.h"
#include "protocol/reader_status.h"
#include "tests/support/sim_process.h"

using quelt::card::CardSession;
using quelt::card::KeyChoice;
using quelt::card::ReaderKey;
using quelt::mifare::Key;
using quelt::mifare::KeyType;
using quelt::test::SimProcess;

namespace {

const Key kTransport = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const Key kOther = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB};
const std::array<unsigned, 2> kSlot = {0, 7};

class Driven : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim = std::make_unique<SimProcess>(std::vector<std::string>{});
        ASSERT_FALSE(sim->path().empty()) << sim->errors();
        ASSERT_EQ(quelt_open(sim->path().c_str(), 115200, &link), 0);
        session = std::make_unique<CardSession>(link, 0, KeyChoice());
        ASSERT_EQ(session->Find(), STATUS_OK);
    }
    void TearDown() override
    {
        session.reset();
        if (link)
            quelt_close(link);
    }
    // The exchanges `call` makes.
    template <typename Call> unsigned Exchanges(Call call)
    {
        unsigned before = session->exchanges();
        call();
        return session->exchanges() - before;
    }

    std::unique_ptr<SimProcess> sim;
    quelt_link *link = nullptr;
    std::unique_ptr<CardSession> session;
};

TEST_F(Driven, AFailedAuthenticationIsAnsweredAndTheCardIsLeftForTheCallerToFindAgain)
{
    int status = 0;
    // The wrong key: loaded and tried once, nothing else (no key of the session's own, no new selection).
    EXPECT_EQ(Exchanges([&] { status = session->AuthenticateWith(KeyType::A, 4, {kOther, {}}); }), 2u);
    EXPECT_EQ(status, static_cast<int>(quelt::ReaderStatus::AuthFailed));
    EXPECT_FALSE(session->selected());
    EXPECT_FALSE(session->openSector());
    EXPECT_FALSE(session->found().sectors[1].a);

    ASSERT_EQ(session->Find(), STATUS_OK);
    EXPECT_EQ(session->AuthenticateWith(KeyType::A, 4, {kTransport, {}}), STATUS_OK);
    EXPECT_EQ(session->openSector(), 1u);
    EXPECT_EQ(session->openKeyBytes(), kTransport);
    EXPECT_EQ(session->found().sectors[1].a, kTransport);
    std::array<std::uint8_t, 48> blocks{};
    EXPECT_EQ(Exchanges([&] { status = session->ReadBlocks(4, 3, blocks.data()); }), 1u);
    EXPECT_EQ(status, STATUS_OK);
    // A block of a sector not open: the card refuses, its session ends, and nothing is tried to open it.
    EXPECT_EQ(Exchanges([&] { status = session->ReadBlocks(8, 1, blocks.data()); }), 1u);
    EXPECT_NE(status, STATUS_OK);
    EXPECT_FALSE(session->selected());
    EXPECT_FALSE(session->openSector());
    session->ForgetKeys(1);
    EXPECT_FALSE(session->found().sectors[1].a);
}

TEST_F(Driven, AKeyOfTheReadersStoreIsLoadedOnceAndAgainAfterItsSlotIsWritten)
{
    ASSERT_EQ(session->StoreReaderKey(kSlot, kTransport), STATUS_OK);
    ReaderKey stored;
    stored.slot = kSlot;
    int status = 0;
    EXPECT_EQ(Exchanges([&] { status = session->AuthenticateWith(KeyType::A, 4, stored); }), 2u);
    EXPECT_EQ(status, STATUS_OK);
    EXPECT_FALSE(session->openKeyBytes());        // its bytes never left the reader
    EXPECT_FALSE(session->found().sectors[1].a);  // nor are they remembered
    // The reader holds it: the next authentication is one exchange.
    EXPECT_EQ(Exchanges([&] { status = session->AuthenticateWith(KeyType::A, 8, stored); }), 1u);
    EXPECT_EQ(status, STATUS_OK);
    // The slot now holds another key, which the reader's loaded copy is not: it is loaded again, and refused.
    ASSERT_EQ(session->StoreReaderKey(kSlot, kOther), STATUS_OK);
    EXPECT_EQ(Exchanges([&] { status = session->AuthenticateWith(KeyType::A, 12, stored); }), 2u);
    EXPECT_EQ(status, static_cast<int>(quelt::ReaderStatus::AuthFailed));
}

}  // namespace

TEST(BoundSession, ASessionBoundToAnotherUidRefusesTheCardAtTheSelectAndSendsNothingMore)
{
    SimProcess sim(std::vector<std::string>{});
    ASSERT_FALSE(sim.path().empty()) << sim.errors();
    quelt_link *link = nullptr;
    ASSERT_EQ(quelt_open(sim.path().c_str(), 115200, &link), 0);
    KeyChoice keys;
    keys.Add({KeyType::A, kTransport});
    const std::vector<std::uint8_t> theCard = {0xDE, 0xAD, 0xBE, 0xEF};
    struct Case {
        std::vector<std::uint8_t> expected;
        bool refused;
    };
    const Case cases[] = {
        {{0xDE, 0xAD, 0xBE, 0xEE}, true},                    // one bit off
        {{0x04, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x00}, true},  // a 7-byte UID that holds it
        {theCard, false},
        {{}, false},  // bound to none: any card
    };
    for (const Case &each : cases) {
        CardSession session(link, 0, keys);
        session.ExpectUid(each.expected);
        if (each.refused) {
            try {
                session.Select();
                ADD_FAILURE() << "a card of another UID was selected";
            } catch (const quelt::card::Error &error) {
                EXPECT_EQ(error.kind(), quelt::card::ErrorKind::Refused);
                EXPECT_NE(std::string(error.what()).find("DEADBEEF"), std::string::npos) << error.what();
            }
            // The scan's wake-up, anticollision and select; no key loaded, nothing read.
            EXPECT_EQ(session.exchanges(), 3u);
            ASSERT_TRUE(session.card());
            EXPECT_EQ(session.card()->uid, theCard);
            EXPECT_THROW(session.Read(4, 1), quelt::card::Error);  // the session stays bound
            EXPECT_EQ(session.exchanges(), 3u);
        } else {
            EXPECT_EQ(session.Select().uid, theCard);
            EXPECT_EQ(session.Read(4, 1).size(), 16u);
        }
    }
    quelt_close(link);
}
