// NDEF through the card engine against quelt-sim: cards laid out as phones and the field's tools lay them out
// (written here byte by byte from the layout's facts) read through the C API, and blank cards formatted, written,
// erased and locked, each checked in the card the emulator saves on exit.
#include <algorithm>
#include <array>
#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mifare/access_conditions.h"
#include "mifare/card_image.h"
#include "mifare/dump.h"
#include "mifare/hex.h"
#include "mifare/mad.h"
#include "quelt_card.hpp"
#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"

using namespace quelt::test;
using quelt::card::CardStatus;
using quelt::card::Session;
using quelt::mifare::Block;
using quelt::mifare::CardImage;
using quelt::mifare::CardKind;
using quelt::mifare::DataOperation;
using quelt::mifare::Holders;
using quelt::mifare::TrailerField;

namespace {

using Key = std::array<std::uint8_t, 6>;
// These six bytes also end the three trailer literals below, so a session given kIssuerB as key B
// can write the trailers of the cards built here. Changing one means changing the others.
const Key kIssuerB = {0x4B, 0x45, 0x59, 0x42, 0x21, 0x07};
const std::uint8_t kUid[4] = {0x04, 0x5A, 0x11, 0x9C};

// Turns text into bytes, the opposite of quelt::mifare::Hex, which is why calls to that one are
// spelled out in full. Malformed text fails the test, yet the function still returns, so the
// caller goes on with whatever was parsed.
std::vector<std::uint8_t> Hex(const std::string &text)
{
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(quelt::mifare::ParseHex(text, bytes)) << text;
    return bytes;
}

// Takes exactly 16 bytes, 32 hex digits. The fatal assertion leaves this function alone and not
// its caller: after a wrong length the block keeps its old content and the test runs on, already
// marked as failed.
void Put(CardImage &card, std::size_t block, const std::string &hex)
{
    std::vector<std::uint8_t> bytes = Hex(hex);
    ASSERT_EQ(bytes.size(), 16u) << hex;
    std::copy(bytes.begin(), bytes.end(), card.blocks[block].begin());
}

// The trailers as phones write them: the directory's and the NDEF sectors', key B the issuer's.
const char *kMadTrailer = "A0A1A2A3A4A5787788C14B4559422107";
// Differs from kMadTrailer in its tenth byte alone, C2 for C1; it closes both directory sectors of
// the card that must read as mad_version 2.
const char *kMad2Trailer = "A0A1A2A3A4A5787788C24B4559422107";
// Its first ten bytes are the ones the format tests expect the engine itself to write, so cards
// built by hand and cards formatted by the engine present the same key A and access bits.
const char *kNdefTrailer = "D3F7D3F7D3F77F0788404B4559422107";

// `stream` across the data blocks of `sectors` in order, trailers skipped.
void PutStream(CardImage &card, const std::vector<std::size_t> &sectors, const std::vector<std::uint8_t> &stream)
{
    // One cursor runs through the listed sectors, so the stream continues in the next listed
    // sector even when the numbers are not adjacent. Blocks past its end keep their blank content,
    // and bytes that do not fit are dropped without a failure.
    std::size_t at = 0;
    for (std::size_t sector : sectors) {
        for (std::size_t block = quelt::mifare::FirstBlockOf(sector);
             block < quelt::mifare::TrailerOf(sector) && at < stream.size(); ++block)
            for (std::size_t i = 0; i < 16 && at < stream.size(); ++i)
                card.blocks[block][i] = stream[at++];
        // Written for each listed sector, including those the stream never reached: a 19-byte
        // stream over 15 sectors still gives all 15 the NDEF key and access bits.
        Put(card, quelt::mifare::TrailerOf(sector), kNdefTrailer);
    }
}

// Besides being the base of the hand-made cards, this is the reference an erased card is compared
// with, so both sides must come from the same kind and UID.
CardImage Blank(CardKind kind)
{
    return quelt::mifare::MakeBlankCard(kind, {kUid, kUid + 4});
}

// A 1K card as a phone formats it: all 15 sectors NDEF (info byte 01, CRC 14), `stream` from sector 1.
CardImage PhoneCard(const std::vector<std::uint8_t> &stream)
{
    // After the CRC and info bytes, block 1 has room for seven two-byte entries and block 2 for
    // eight: 15 entries, one for each of sectors 1 to 15. The CRC is a literal, so editing an
    // entry means working it out again.
    CardImage card = Blank(CardKind::Classic1K);
    Put(card, 1, "140103E103E103E103E103E103E103E1");
    Put(card, 2, "03E103E103E103E103E103E103E103E1");
    Put(card, 3, kMadTrailer);
    std::vector<std::size_t> sectors;
    for (std::size_t s = 1; s < 16; ++s)
        sectors.push_back(s);
    PutStream(card, sectors, stream);
    return card;
}

// A 1K card with sector 1 alone given to NDEF (CRC DB).
CardImage OneSectorCard(const std::vector<std::uint8_t> &stream)
{
    // Only the first entry is filled, the one for sector 1; the zero entries leave the other
    // sectors outside the message. The single sector offers 48 bytes, 46 of them for a message
    // after the two-byte TLV head.
    CardImage card = Blank(CardKind::Classic1K);
    Put(card, 1, "DB0003E1000000000000000000000000");
    Put(card, 2, "00000000000000000000000000000000");
    Put(card, 3, kMadTrailer);
    PutStream(card, {1}, stream);
    return card;
}

// A 4K card with MAD2: NDEF in sector 1, sector 17 (past the second directory) and the big sector 32.
CardImage Mad2Card(const std::vector<std::uint8_t> &stream)
{
    CardImage card = Blank(CardKind::Classic4K);
    Put(card, 1, "DB0003E1000000000000000000000000");
    Put(card, 2, "00000000000000000000000000000000");
    Put(card, 3, kMad2Trailer);
    // The second directory fills the three data blocks of sector 16. After the CRC and info bytes,
    // the entry of sector s starts at 2 * (s - 16): offset 2 for sector 17, offset 32 for sector
    // 32.
    std::vector<std::uint8_t> second(48, 0);
    second[2] = 0x03, second[3] = 0xE1;    // sector 17
    second[32] = 0x03, second[33] = 0xE1;  // sector 32
    // Computed once the entries are in place, over the 47 bytes that follow the CRC byte. An entry
    // set after this line would make the directory fail its check.
    second[0] = quelt::mifare::MadCrc(second.data() + 1, second.size() - 1);
    for (std::size_t i = 0; i < 48; ++i)
        card.blocks[64 + i / 16][i % 16] = second[i];
    Put(card, 67, kMad2Trailer);
    PutStream(card, {1, 17, 32}, stream);
    return card;
}

// A text record of 300 bytes of text: long TLV head (FF 01 37), long record (payload length in 4 bytes).
std::vector<std::uint8_t> LongTextStream()
{
    // The lengths nest: 3 bytes of language head and 300 of text make the payload, 303 or 0x12F; 6
    // bytes of record head and the type byte bring the message to 310, or 0x136. With the TLV head
    // and the terminator the stream is 315 bytes, so sectors 1 and 17 take 96 and sector 32 the
    // other 219.
    std::vector<std::uint8_t> stream = Hex("03FF0136"
                                           "C1010000012F"
                                           "54"
                                           "02656E");
    stream.insert(stream.end(), 300, 'z');
    stream.push_back(0xFE);
    return stream;
}

// Runs a card image through the emulator and back: Start saves the image, launches the emulator on
// it and opens a session, the test works through that session, and Stop ends everything and
// returns the card as saved. A test may go round more than once, but each Start after the first
// needs a Stop before it, since Start does not close a link still open. A test that needs no card
// can skip both and use the temporary directory alone.
class NdefEngine : public TempDirTest {
protected:
    void Start(const CardImage &card)
    {
        quelt::mifare::SaveDump(card, Path("card.eml"), "test");
        sim = std::make_unique<SimProcess>(
            std::vector<std::string>{"--load", Path("card.eml"), "--save", Path("after.eml")});
        ASSERT_FALSE(sim->path().empty()) << sim->errors();
        ASSERT_EQ(quelt_open(sim->path().c_str(), 115200, &link), 0);
        auto begun = Session::begin(link, 0);
        ASSERT_TRUE(begun.ok()) << begun.status.name();
        session = std::move(begun.value);
    }
    // Ends the session and the emulator; the card as it saved it.
    CardImage Stop()
    {
        // The order matters. The session works over the link, so it goes first; the link is then
        // closed and set to null so that TearDown does not close it again. The emulator writes
        // after.eml as it exits, so the file is loaded only after the stop.
        session.reset();
        quelt_close(link);
        link = nullptr;
        EXPECT_EQ(sim->Stop(SIGTERM), 0) << sim->errors();
        sim.reset();
        return quelt::mifare::LoadDump(Path("after.eml"));
    }
    // Also runs when a fatal assertion ends a test between Start and Stop, hence the check on the
    // link. After a normal Stop there is nothing left to release. The emulator goes before the
    // base class's teardown because its files lie in that directory.
    void TearDown() override
    {
        session.reset();
        if (link)
            quelt_close(link);
        sim.reset();
        TempDirTest::TearDown();
    }
    std::string Json(const std::vector<std::uint8_t> &message)
    {
        auto json = quelt::card::ndefToJson(message);
        EXPECT_TRUE(json.ok()) << json.status.name() << ": " << CardStatus::message();
        return json.value;
    }

    // The link is a raw handle that the fixture itself must close; the other two members release
    // what they hold when reset.
    std::unique_ptr<SimProcess> sim;
    quelt_link *link = nullptr;
    Session session;
};

TEST_F(NdefEngine, CardsLaidOutAsPhonesAndToolsLayThemOutAreRead)
{
    // A null json means that only the length of the message is checked, against the 310 bytes of
    // LongTextStream.
    struct Case {
        const char *name;
        CardImage card;
        const char *json;
        unsigned madVersion, sectors, capacity;
        // A scan (3), then for the directory and each NDEF sector the message reaches an authentication and a
        // read, and a key load where the key changes: one authentication a sector, the public key first.
        unsigned exchanges;
    };
    // Capacity is the data bytes of the NDEF sectors less the TLV head: 15 * 48 - 4 = 716 where a
    // message can need the four-byte head, 48 - 2 = 46 where the two-byte one is enough. Nine
    // exchanges are the scan, then key load, authentication and read for sector 0 and again for
    // sector 1. The phone's card costs no more than the others, as its 19-byte stream ends in
    // sector 1 and the other 14 sectors need not be read.
    const Case cases[] = {
        {"1K formatted by a phone, a URI", PhoneCard(Hex("0310D1010C55046578616D706C652E636F6DFE")),
         R"([{"type":"uri","uri":"https://example.com"}])", 1, 15, 716, 3 + 3 + 3},
        {"a text in UTF-16 with its byte-order mark", OneSectorCard(Hex("030DD101095482656EFEFF00480069FE")),
         R"([{"encoding":"utf-16","lang":"en","text":"Hi","type":"text"}])", 1, 1, 46, 3 + 3 + 3},
        {"two records: a URI, then a text", OneSectorCard(Hex("03139101065503612E622F63510105540268656869FE")),
         R"([{"type":"uri","uri":"http://a.b/c"},{"encoding":"utf-8","lang":"he","text":"hi","type":"text"}])", 1,
         1, 46, 3 + 3 + 3},
        {"4K with MAD2, a long TLV across sectors 1, 17 and the big sector 32", Mad2Card(LongTextStream()),
         nullptr, 2, 3, 48 + 48 + 240 - 4,
         // sector 0, 16 (the same key), 1 (the NDEF key), 17, and 32 in two reads of its 16 blocks
         3 + 3 + 2 + 3 + 2 + 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.card);
        auto read = session.ndefRead();
        ASSERT_TRUE(read.ok()) << read.status.name() << ": " << CardStatus::message();
        // Both sides are parsed before they are compared, so the order of the keys and the spacing
        // of the engine's JSON do not matter.
        if (c.json)
            EXPECT_EQ(nlohmann::json::parse(Json(read.value.bytes)), nlohmann::json::parse(c.json));
        else
            EXPECT_EQ(read.value.bytes.size(), 0x136u);
        EXPECT_EQ(read.value.info.mad_version, c.madVersion);
        EXPECT_EQ(read.value.info.sector_count, c.sectors);
        EXPECT_EQ(read.value.info.capacity, c.capacity);
        EXPECT_EQ(read.value.info.read_only, 0);
        EXPECT_EQ(session.exchanges(), c.exchanges);
        // The saved card is not needed here, but the emulator and the link must be gone before the
        // next case starts its own.
        Stop();
    }
}

// The trailer of `sector` in a saved card, with its access bits decoded by our own decoder.
struct SavedTrailer {
    // Laid out as key A in bytes 0 to 5, access bits in 6 to 8, one more byte at 9, and key B in
    // 10 to 15; the comparisons below cut the block at these offsets.
    Block bytes;
    quelt::mifare::AccessConditions access;
};
// Takes a card and returns the trailer's content, unlike quelt::mifare::TrailerOf, which gives its
// block number. It reads the saved image and not the card over the link, so the keys can be
// compared too.
SavedTrailer TrailerOf(const CardImage &card, std::size_t sector)
{
    Block bytes = card.blocks[quelt::mifare::TrailerOf(sector)];
    return {bytes, quelt::mifare::DecodeAccessBits(bytes.data() + 6)};
}

// Takes one card through its whole life: formatted, read while empty, written, refused a message
// one byte too long, then erased in two ways. The rights are checked between the two sessions, in
// the image the emulator saved.
TEST_F(NdefEngine, ABlankCardIsFormattedWrittenReadAndErased)
{
    Start(Blank(CardKind::Classic1K));
    // Comes before the real format on purpose: the refused call must leave a card that can still
    // be formatted.
    EXPECT_EQ(quelt_card_ndef_format(session.handle(), nullptr, nullptr, 0, 0, nullptr), QUELT_CARD_ERR_NULL)
        << "key B is the caller's, never a built-in one";
    auto formatted = session.ndefFormat(kIssuerB);
    ASSERT_TRUE(formatted.ok()) << formatted.status.name() << ": " << CardStatus::message();
    EXPECT_EQ(formatted.value, 15u);

    // A formatted card without a message reads successfully and gives zero bytes. That is a
    // different answer from QUELT_CARD_ERR_NO_NDEF, which a card without a directory gives.
    auto empty = session.ndefRead();
    ASSERT_TRUE(empty.ok()) << CardStatus::message();
    EXPECT_TRUE(empty.value.bytes.empty());
    EXPECT_EQ(Json(empty.value.bytes), "[]");
    EXPECT_EQ(empty.value.info.capacity, 716u);

    auto message =
        quelt::card::ndefFromJson(R"([{"type":"uri","uri":"https://www.home-assistant.io/tag/5f0ba1e8"},)"
                                  R"({"type":"text","text":")" +
                                  std::string(120, 'x') + R"(","lang":"en"}])");
    ASSERT_TRUE(message.ok()) << CardStatus::message();
    ASSERT_GT(message.value.size(), 48u) << "the message runs into a second sector";
    auto written = session.ndefWrite(message.value);
    ASSERT_TRUE(written.ok()) << written.status.name() << ": " << CardStatus::message();
    auto back = session.ndefRead();
    ASSERT_TRUE(back.ok()) << CardStatus::message();
    EXPECT_EQ(back.value.bytes, message.value);

    // One byte over the capacity of 716. On refusal the value carries the limit instead of a
    // result, so a caller can tell how much to cut.
    std::vector<std::uint8_t> tooBig(717, 0);
    auto refused = session.ndefWrite(tooBig);
    EXPECT_EQ(refused.status.code(), QUELT_CARD_ERR_NO_ROOM);
    EXPECT_EQ(refused.value, 716u) << "the bytes that fit";
    EXPECT_NE(CardStatus::message().find("716 bytes fit"), std::string::npos) << CardStatus::message();
    // The size has to be checked before the first block is written; otherwise the earlier message
    // would be damaged by a write that was refused.
    EXPECT_EQ(session.ndefRead().value.bytes, message.value) << "nothing was written";
    CardImage card = Stop();

    // The directory: key A the public one, data read by A or B and written by B alone, the trailer by B alone.
    SavedTrailer mad = TrailerOf(card, 0);
    EXPECT_EQ(quelt::mifare::Hex(mad.bytes.data() + 6, 4), "787788C1");
    EXPECT_EQ(quelt::mifare::Hex(mad.bytes.data() + 10, 6), quelt::mifare::Hex(kIssuerB));
    ASSERT_TRUE(mad.access.valid());
    for (unsigned group = 0; group < 3; ++group) {
        EXPECT_EQ(DataHolders(mad.access, group, DataOperation::Read), Holders::Both);
        EXPECT_EQ(DataHolders(mad.access, group, DataOperation::Write), Holders::KeyB);
    }
    // Conditions 0 to 2 belong to the sector's data groups and 3 to its trailer, which is why the
    // loop above stops at 3.
    std::uint8_t madTrailer = mad.access.condition[3];
    for (TrailerField field : {TrailerField::KeyA, TrailerField::AccessBits, TrailerField::KeyB})
        EXPECT_EQ(TrailerWriteHolders(madTrailer, field), Holders::KeyB);
    // A 1K card has a single directory, in sector 0, so only copies[0] is looked at. Its entries
    // must all name NDEF, since the format was given no choice of sectors.
    std::optional<quelt::mifare::Mad> directory = quelt::mifare::ReadMad(card);
    ASSERT_TRUE(directory);
    EXPECT_TRUE(directory->copies[0].crcOk());
    for (const quelt::mifare::MadEntry &entry : directory->copies[0].entries)
        EXPECT_EQ(entry.aid, quelt::mifare::kNdefAid) << entry.sector;
    // Each NDEF sector: the public key A, data read and written by A or B, the trailer by B alone.
    for (std::size_t sector = 1; sector < 16; ++sector) {
        // Ten bytes take in key A, the access bits and the byte after them, the same as at the
        // start of kNdefTrailer; key B is left out of this comparison.
        SavedTrailer ndef = TrailerOf(card, sector);
        EXPECT_EQ(quelt::mifare::Hex(ndef.bytes.data(), 10), "D3F7D3F7D3F77F078840") << sector;
        ASSERT_TRUE(ndef.access.valid());
        for (unsigned group = 0; group < 3; ++group)
            for (DataOperation operation : {DataOperation::Read, DataOperation::Write})
                EXPECT_EQ(DataHolders(ndef.access, group, operation), Holders::Both) << sector;
        for (TrailerField field : {TrailerField::KeyA, TrailerField::AccessBits, TrailerField::KeyB})
            EXPECT_EQ(TrailerWriteHolders(ndef.access.condition[3], field), Holders::KeyB) << sector;
    }

    // Erased: the empty message first; then, with key B given, the card back in transport configuration.
    Start(card);
    // The new session has not been given the issuer's key. The plain erase works all the same,
    // because key A may write the data blocks; going back to transport configuration rewrites the
    // trailers, which key B alone may do, so the key is added in between.
    ASSERT_TRUE(session.ndefErase().ok()) << CardStatus::message();
    EXPECT_TRUE(session.ndefRead().value.bytes.empty());
    ASSERT_TRUE(session.addKey(QUELT_CARD_KEY_B, kIssuerB).ok());
    ASSERT_TRUE(session.ndefErase(QUELT_CARD_NDEF_TRANSPORT).ok()) << CardStatus::message();
    // The directory went with the rest, so the answer is now that there is no NDEF, where the
    // plain erase left an empty message.
    EXPECT_EQ(session.ndefRead().status.code(), QUELT_CARD_ERR_NO_NDEF);
    CardImage erased = Stop();
    CardImage blank = Blank(CardKind::Classic1K);
    // Starts at 1 because block 0 is the manufacturer's block, which an erase does not rewrite.
    // Trailers are compared as well, so a leftover key or access condition would show.
    for (std::size_t block = 1; block < 64; ++block)
        EXPECT_EQ(quelt::mifare::Hex(erased.blocks[block]), quelt::mifare::Hex(blank.blocks[block])) << block;
}

// The refused calls each pair sector 1, a valid choice, with one that is not: a single bad sector
// turns down the whole list. The full format that follows then takes 40 - 2 = 38 sectors.
TEST_F(NdefEngine, A4KCardIsFormattedWithBothDirectoriesAndItsBigSectorsHoldTheStream)
{
    Start(Blank(CardKind::Classic4K));
    // The directory's sectors and sectors past the card are no NDEF sectors.
    for (std::uint8_t sector : {0, 16, 40})
        EXPECT_EQ(session.ndefFormat(kIssuerB, {1, sector}).status.code(), QUELT_CARD_ERR_ARGUMENT) << +sector;
    auto formatted = session.ndefFormat(kIssuerB);
    ASSERT_TRUE(formatted.ok()) << formatted.status.name() << ": " << CardStatus::message();
    EXPECT_EQ(formatted.value, 38u) << "every sector but 0 and 16";
    // 30 small sectors of 48 bytes and 8 big ones of 240, less a long TLV head.
    std::vector<std::uint8_t> message =
        quelt::card::ndefFromJson(R"({"type":"mime","mime":"application/octet-stream","data_base64":")" +
                                  std::string(4000, 'A') + R"("})")
            .value;
    // 4000 base64 characters stand for 3000 bytes, and the type name has 24 characters: 3030 bytes
    // in all.
    ASSERT_EQ(message.size(), 3000u + 6 + 24);  // a long record head of 6, the type, the data
    // With its four-byte TLV head the message takes 3034 bytes. The 30 small sectors hold 1440,
    // and the remaining 1594 run through six big sectors into the seventh, sector 38, so the write
    // has to cross from one sector size to the other.
    ASSERT_TRUE(session.ndefWrite(message).ok()) << CardStatus::message();
    auto read = session.ndefRead();
    ASSERT_TRUE(read.ok()) << CardStatus::message();
    EXPECT_EQ(read.value.bytes, message);
    EXPECT_EQ(read.value.info.capacity, 30u * 48 + 8 * 240 - 4);
    EXPECT_EQ(read.value.info.mad_version, 2u);
    ASSERT_EQ(read.value.info.sector_count, 38u);
    // Indexes 0 to 14 are sectors 1 to 15; the next one is 17, because sector 16 holds the second
    // directory.
    EXPECT_EQ(read.value.info.sectors[15], 17u);
    CardImage card = Stop();
    EXPECT_EQ(quelt::mifare::Hex(card.blocks[67].data() + 6, 4), "787788C2");
    // Block 255 is the last of the card, the trailer of big sector 39; block 67 above is the
    // trailer of sector 16.
    EXPECT_EQ(quelt::mifare::Hex(card.blocks[255].data(), 10), "D3F7D3F7D3F77F078840");
    std::optional<quelt::mifare::Mad> directory = quelt::mifare::ReadMad(card);
    ASSERT_TRUE(directory);
    ASSERT_EQ(directory->copies.size(), 2u);
    EXPECT_TRUE(directory->copies[0].crcOk());
    EXPECT_TRUE(directory->copies[1].crcOk());
}

// Checks that the directory decides what NDEF may use, even where the keys would let it in. A
// write is limited to the sectors listed for NDEF, and a format passes over the foreign sector
// until it is told to take it.
TEST_F(NdefEngine, AnotherApplicationsSectorIsNeverTouched)
{
    // Sectors 1 and 2 NDEF, sector 3 another application's (4801) with keys of its own.
    CardImage card = Blank(CardKind::Classic1K);
    quelt::mifare::MadLayout layout = quelt::mifare::EmptyMad(card.kind);
    layout.aids[1] = layout.aids[2] = quelt::mifare::kNdefAid;
    layout.aids[3] = 0x4801;
    // The encoded sector is two blocks long, CRC included, and is split over blocks 1 and 2. The
    // layout must be complete before it is encoded.
    std::vector<std::uint8_t> mad = quelt::mifare::EncodeMadSector(layout, 0);
    std::copy(mad.begin(), mad.begin() + 16, card.blocks[1].begin());
    std::copy(mad.begin() + 16, mad.end(), card.blocks[2].begin());
    Put(card, 3, kMadTrailer);
    PutStream(card, {1, 2}, Hex("0300FE"));
    Put(card, 12, "4F54484552204150504C49434154494F");
    Put(card, 15, "FFFFFFFFFFFF7F078869FFFFFFFFFFFF");
    Start(card);

    // Two sectors give 96 bytes, less the two-byte head: 94 fit and 95 do not. The zeros are no
    // valid record, which does not matter here, as ndefWrite stores the bytes it is given.
    auto refused = session.ndefWrite(std::vector<std::uint8_t>(95, 0));
    EXPECT_EQ(refused.status.code(), QUELT_CARD_ERR_NO_ROOM);
    EXPECT_EQ(refused.value, 94u);
    ASSERT_TRUE(session.ndefWrite(std::vector<std::uint8_t>(94, 0)).ok()) << CardStatus::message();
    // A format of the whole card leaves sector 3 out; the transport key opens it, but the directory gives it away.
    auto formatted = session.ndefFormat(kIssuerB);
    ASSERT_TRUE(formatted.ok()) << CardStatus::message();
    EXPECT_EQ(formatted.value, 14u);
    // The call succeeds and still leaves a message, which is how a caller learns that a sector was
    // passed over.
    EXPECT_NE(CardStatus::message().find("sector 3: held by application 4801"), std::string::npos)
        << CardStatus::message();
    CardImage after = Stop();
    for (std::size_t block = 12; block < 16; ++block)
        EXPECT_EQ(quelt::mifare::Hex(after.blocks[block]), quelt::mifare::Hex(card.blocks[block])) << block;
    quelt::mifare::MadLayout held = quelt::mifare::LayoutOf(*quelt::mifare::ReadMad(after), after.kind);
    EXPECT_EQ(held.aids[3], 0x4801);
    EXPECT_EQ(held.SectorsOf(quelt::mifare::kNdefAid).size(), 14u);

    // Asked in so many words, a format takes it (with its key B, which alone writes its trailer); a choice of
    // sectors formats those alone.
    Start(after);
    // The saved trailer of sector 3 has FF in all six bytes of its key B, and its access bits
    // leave the writing of the trailer to that key. kIssuerB, passed to the format, is the key the
    // sector will have afterwards.
    ASSERT_TRUE(session.addKey(QUELT_CARD_KEY_B, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}).ok());
    auto taken = session.ndefFormat(kIssuerB, {3}, QUELT_CARD_NDEF_TAKE_USED);
    ASSERT_TRUE(taken.ok()) << CardStatus::message();
    EXPECT_EQ(taken.value, 1u);
    auto read = session.ndefRead();
    ASSERT_TRUE(read.ok()) << CardStatus::message();
    // Sectors 1 and 2 were NDEF before this call and are no longer counted: a format with a list
    // makes the list the whole NDEF area, here one sector with 48 - 2 = 46 bytes.
    ASSERT_EQ(read.value.info.sector_count, 1u);
    EXPECT_EQ(read.value.info.sectors[0], 3u);
    EXPECT_EQ(read.value.info.capacity, 46u);
}

// Works on a file alone, with no emulator or link; the fixture only supplies the temporary
// directory. The image must give the same message, sector count and capacity as the phone's card
// read over the link.
TEST_F(NdefEngine, ADumpGivesItsMessageThroughTheImage)
{
    CardImage card = PhoneCard(Hex("0310D1010C55046578616D706C652E636F6DFE"));
    quelt::mifare::SaveDump(card, Path("phone.mct"), "test");
    auto image = quelt::card::Image::load(Path("phone.mct").c_str());
    ASSERT_TRUE(image.ok()) << CardStatus::message();
    auto message = image.value.ndef();
    ASSERT_TRUE(message.ok()) << CardStatus::message();
    EXPECT_EQ(quelt::mifare::Hex(message.value.bytes), "D1010C55046578616D706C652E636F6D");
    EXPECT_EQ(message.value.info.sector_count, 15u);
    EXPECT_EQ(message.value.info.capacity, 716u);
    unsigned length = 0;
    // A null buffer of size 0 asks for the length: the status is QUELT_CARD_ERR_BUFFER, yet the
    // length is filled in, here the 16 bytes of the message without its TLV head and terminator.
    EXPECT_EQ(quelt_card_image_ndef(image.value.handle(), nullptr, 0, &length, nullptr), QUELT_CARD_ERR_BUFFER);
    EXPECT_EQ(length, 16u);
}

// Locking cannot be undone, so its conditions are checked in turn: first the confirmation, refused
// before any exchange, then key B, and only then the lock itself. The saved card shows that the
// directory is locked together with the NDEF sector.
TEST_F(NdefEngine, ReadOnlyNeedsItsConfirmationAndThenHoldsForGood)
{
    CardImage card = OneSectorCard(Hex("0310D1010C55046578616D706C652E636F6DFE"));
    Start(card);
    unsigned before = session.exchanges();
    for (const char *confirm : {"", "yes", "read-only", "READ-ONLY FOREVER"})
        EXPECT_EQ(session.ndefLock(confirm).code(), QUELT_CARD_ERR_REFUSED) << confirm;
    EXPECT_EQ(quelt_card_ndef_lock(session.handle(), nullptr), QUELT_CARD_ERR_REFUSED);
    EXPECT_EQ(session.exchanges(), before) << "nothing was sent";
    // No key B was given above either, and those calls answered with a refusal and not a missing
    // key, so the confirmation is looked at first.
    EXPECT_EQ(session.ndefLock(QUELT_CARD_NDEF_LOCK_CONFIRM).code(), QUELT_CARD_ERR_NO_KEY)
        << "the trailers are written with key B, which was not given";

    ASSERT_TRUE(session.addKey(QUELT_CARD_KEY_B, kIssuerB).ok());
    ASSERT_TRUE(session.ndefLock(QUELT_CARD_NDEF_LOCK_CONFIRM).ok()) << CardStatus::message();
    auto read = session.ndefRead();
    ASSERT_TRUE(read.ok()) << CardStatus::message();
    EXPECT_EQ(read.value.info.read_only, 1);
    EXPECT_EQ(read.value.bytes.size(), 16u) << "the message stays readable";
    // The session still holds key B at this point, so the write fails because of the lock and not
    // for want of a key.
    EXPECT_EQ(session.ndefWrite(Hex("D00000")).status.code(), QUELT_CARD_ERR_READ_ONLY);
    CardImage after = Stop();
    for (std::size_t sector : {0, 1}) {
        SavedTrailer locked = TrailerOf(after, sector);
        // Both trailers now have access bytes 07 8F 0F. The byte after them stays C1 in the
        // directory, while in the NDEF sector it goes from 40 to 43.
        EXPECT_EQ(quelt::mifare::Hex(locked.bytes.data() + 6, 4), sector == 0 ? "078F0FC1" : "078F0F43");
        EXPECT_EQ(quelt::mifare::Hex(locked.bytes.data() + 10, 6), quelt::mifare::Hex(kIssuerB)) << "key B kept";
        ASSERT_TRUE(locked.access.valid());
        // This makes the lock final: once the access bits cannot be changed, no key can give the
        // write right back, not even the key B that is still in place.
        EXPECT_FALSE(quelt::mifare::AccessBitsChangeable(locked.access.condition[3]));
        for (unsigned group = 0; group < 3; ++group) {
            EXPECT_EQ(DataHolders(locked.access, group, DataOperation::Read), Holders::Both);
            EXPECT_EQ(DataHolders(locked.access, group, DataOperation::Write), Holders::Never);
        }
    }
}

// Each card breaks at a later step of the read: no directory, a directory that fails its CRC, a
// length the sectors cannot hold, and a stream that ends before any message.
TEST_F(NdefEngine, HostileDirectoriesAndStreamsOnACardGiveClearStatuses)
{
    struct Case {
        const char *name;
        CardImage card;
        int status;
        const char *says;
    };
    // Starts from a sound card and changes the CRC from DB to DA, one bit, so nothing but the
    // check itself can reject it. The next card claims 0x40, or 64 bytes, in a sector with room
    // for 46.
    CardImage crc = OneSectorCard(Hex("0300FE"));
    crc.blocks[1][0] = 0xDA;
    CardImage lying = OneSectorCard(Hex("0340D1"));
    CardImage noMessage = OneSectorCard(Hex("FE"));
    const Case cases[] = {
        {"a blank card", Blank(CardKind::Classic1K), QUELT_CARD_ERR_NO_NDEF, "no application directory"},
        {"a directory whose CRC fails", crc, QUELT_CARD_ERR_NDEF_DATA, "CRC"},
        {"a TLV longer than its sectors", lying, QUELT_CARD_ERR_NDEF_DATA, "holds 64 bytes"},
        {"a terminator and no message", noMessage, QUELT_CARD_ERR_NDEF_DATA, "no NDEF message"},
    };
    // Three of the four cases share one status, so the message text is what tells them apart.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.card);
        auto read = session.ndefRead();
        EXPECT_EQ(read.status.code(), c.status) << read.status.name();
        EXPECT_NE(CardStatus::message().find(c.says), std::string::npos) << CardStatus::message();
        Stop();
    }
}

// Calls the C functions directly, with no card or session, to fix what they report when a buffer
// is missing or too small and when the input is bad.
TEST(NdefCodec, TheCApiSizesItsBuffersAndNamesBadJson)
{
    std::vector<std::uint8_t> uri = Hex("D1010C55046578616D706C652E636F6D");
    unsigned needed = 0;
    EXPECT_EQ(quelt_card_ndef_to_json(uri.data(), static_cast<unsigned>(uri.size()), nullptr, 0, &needed),
              QUELT_CARD_ERR_BUFFER);
    std::string expected = R"([{"type":"uri","uri":"https://example.com"}])";
    // The size counts the terminating zero, so a buffer of exactly this size takes the text, as
    // the second call shows.
    EXPECT_EQ(needed, expected.size() + 1);
    std::vector<char> text(needed);
    ASSERT_EQ(quelt_card_ndef_to_json(uri.data(), static_cast<unsigned>(uri.size()), text.data(), needed, nullptr),
              QUELT_CARD_OK);
    EXPECT_EQ(std::string(text.data()), expected);

    std::array<unsigned char, 8> small{};
    unsigned length = 0;
    // The 8-byte buffer is half of what the record needs; the length reported is the 16 bytes
    // required, not the 8 available.
    EXPECT_EQ(quelt_card_ndef_from_json(expected.c_str(), small.data(), 8, &length), QUELT_CARD_ERR_BUFFER);
    EXPECT_EQ(length, uri.size());
    // The buffer is as small as before, but the record lacks its uri, and the bad input is what
    // gets reported, with the missing field named in the message.
    EXPECT_EQ(quelt_card_ndef_from_json(R"([{"type":"uri"}])", small.data(), 8, &length), QUELT_CARD_ERR_ARGUMENT);
    EXPECT_NE(CardStatus::message().find("\"uri\""), std::string::npos) << CardStatus::message();
    // The record announces a payload of 9 bytes and only 3 follow its type. The call below passes
    // no buffer, yet the answer is bad data and not a size, so a caller asking for the size
    // already learns that the message is broken.
    std::vector<std::uint8_t> lying = Hex("D1010955046578");
    EXPECT_EQ(quelt_card_ndef_to_json(lying.data(), 7, nullptr, 0, &needed), QUELT_CARD_ERR_NDEF_DATA);
}

}  // namespace
