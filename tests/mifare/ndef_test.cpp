// The application directory written, the TLV stream and the NDEF records with their JSON form, against the
// facts of the NFC Forum's layout on Classic cards, and against hostile bytes from a card or a file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mifare/hex.h"
#include "mifare/mad.h"
#include "mifare/ndef.h"

using namespace quelt::mifare;
using nlohmann::json;

namespace {

// EXPECT_TRUE is used because a fatal ASSERT can't stand in a function that returns a value. A
// mistyped literal therefore marks the test failed, and the test goes on with whatever bytes the
// parser left.
std::vector<std::uint8_t> Hex(const std::string &text)
{
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(ParseHex(text, bytes)) << text;
    return bytes;
}

std::string HexOf(const std::vector<std::uint8_t> &bytes)
{
    // The qualification is needed: the Hex above, declared in this unnamed namespace, hides the
    // library's function of the same name from an unqualified call.
    return quelt::mifare::Hex(bytes.data(), bytes.size());
}

// The JSON of a message, parsed.
json Records(const std::vector<std::uint8_t> &message)
{
    return json::parse(NdefMessageToJson(message.data(), message.size()));
}

TEST(MadWrite, TheDirectoriesOfTheReferenceVectorsAreWrittenWithTheirCrc)
{
    MadLayout all = EmptyMad(CardKind::Classic1K);
    all.publisher = 1;
    // Sixteen sectors are asked for and fifteen granted. Allocate leaves out a sector it can't
    // give and returns the ones it took, so a caller must use the result and not its own request.
    EXPECT_EQ(all.Allocate(kNdefAid, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, false).size(), 15u)
        << "sector 0 is the directory's own";
    // The 32 bytes are the CRC (14), the publisher's sector (01) and two bytes for each of sectors
    // 1 to 15, here 03 E1 every time. They fill blocks 1 and 2.
    EXPECT_EQ(HexOf(EncodeMadSector(all, 0)), "140103E103E103E103E103E103E103E103E103E103E103E103E103E103E103E1");

    MadLayout one = EmptyMad(CardKind::Classic1K);
    one.Allocate(kNdefAid, {1}, false);
    EXPECT_EQ(HexOf(EncodeMadSector(one, 0)), "DB0003E100000000000000000000000000000000000000000000000000000000");
    // Only the low bits follow the directory's version; the rest of the byte is the same for both.
    EXPECT_EQ(MadGeneralPurposeByte(1), 0xC1);
    EXPECT_EQ(MadGeneralPurposeByte(2), 0xC2);
}

TEST(MadWrite, AllocateFindAndFreeKeepOtherApplicationsAndTheDirectorySectors)
{
    MadLayout layout = EmptyMad(CardKind::Classic4K);
    ASSERT_EQ(layout.version, 2u);
    layout.aids[3] = 0x4801;  // another application's
    // Sector 3 is held by the other application and sector 16 holds the second directory part, so
    // of the five asked for only 2, 17 and 39 are given. Neither refusal is an error.
    EXPECT_EQ(layout.Allocate(kNdefAid, {2, 3, 16, 17, 39}, false), (std::vector<std::size_t>{2, 17, 39}));
    EXPECT_EQ(layout.SectorsOf(kNdefAid), (std::vector<std::size_t>{2, 17, 39}));
    // With the last argument true, an entry that belongs to another application is overwritten.
    EXPECT_EQ(layout.Allocate(kNdefAid, {3}, true), (std::vector<std::size_t>{3}));
    // Free clears by application and not by sector, so sector 3, taken over just above, goes with
    // the others.
    layout.Free(kNdefAid);
    EXPECT_TRUE(layout.SectorsOf(kNdefAid).empty());

    // Written and read back through a card image: both parts, their CRCs sound.
    layout.aids[17] = kNdefAid;
    CardImage card = MakeBlankCard(CardKind::Classic4K, {1, 2, 3, 4});
    for (std::size_t d : layout.DirectorySectors()) {
        std::vector<std::uint8_t> bytes = EncodeMadSector(layout, d);
        // Sector 0's part starts at block 1 because block 0 holds the manufacturer's data. Sector
        // 16 has no such block, so its part starts at the sector's first block.
        std::size_t first = d == 0 ? 1 : FirstBlockOf(d);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            card.blocks[first + i / 16][i % 16] = bytes[i];
    }
    // The directory is announced by this byte in sector 0's trailer, so it has to be set before
    // the image is read back.
    card.blocks[3][kTrailerGeneralPurpose] = MadGeneralPurposeByte(2);
    MadLayout read = LayoutOf(*ReadMad(card), card.kind);
    EXPECT_EQ(read.aids, layout.aids);

    // On a 2K card the entries of MAD2 past its 32 sectors say "not applicable".
    std::vector<std::uint8_t> second = EncodeMadSector(EmptyMad(CardKind::Classic2K), 16);
    // MAD2's entries start at sector 17 after two leading bytes, so sector s is at 2 + 2 * (s -
    // 17): offset 32 for sector 32, offset 30 for sector 31, the last one a 2K card has.
    EXPECT_EQ(second[2 + 2 * 15], 0x05) << "sector 32";
    EXPECT_EQ(second[2 + 2 * 14], 0x00) << "sector 31";
}

TEST(NdefTlv, StreamsAreWalkedAsTheLayoutSays)
{
    struct Case {
        const char *name;
        const char *stream;
        bool found;
        // The value is the offset of the message's first byte in the stream, not of its TLV's tag.
        std::size_t value, length;
    };
    // In the proprietary case FD 02 AA AA takes 4 bytes and 01 01 BB takes 3, so the message's tag
    // is at 7 and its value at 9. In the long form FF is followed by a two-byte big-endian length,
    // which puts the value at 4.
    const Case cases[] = {
        {"empty message", "0300FE", true, 2, 0},
        {"leading NULLs skipped", "0000000301D0FE", true, 5, 1},
        {"proprietary and lock control skipped by length", "FD02AAAA0101BB0300FE", true, 9, 0},
        {"long length", "03FF0003D00000FE", true, 4, 3},
        {"terminator first", "FE0300", false, 0, 0},
        {"nothing but NULLs", "00000000", false, 0, 0},
        {"no terminator after the message", "0302D000", true, 2, 2},
    };
    for (const Case &c : cases) {
        std::vector<std::uint8_t> stream = Hex(c.stream);
        std::optional<NdefTlv> tlv = FindNdefTlv(stream.data(), stream.size());
        ASSERT_EQ(tlv.has_value(), c.found) << c.name;
        if (tlv) {
            EXPECT_EQ(tlv->value, c.value) << c.name;
            EXPECT_EQ(tlv->length, c.length) << c.name;
        }
    }
}

TEST(NdefTlv, LengthsPastTheStreamAreMalformed)
{
    // The length can be missing (03), cut in half (03 FF 00) or larger than what is left (03 05 D0
    // claims 5 bytes and has 1). The last two streams show that TLVs which are merely skipped are
    // held to the same bound.
    for (const char *stream : {"0305D0", "03", "03FF00", "03FFFFFE", "FD0500", "0110"}) {
        std::vector<std::uint8_t> bytes = Hex(stream);
        try {
            FindNdefTlv(bytes.data(), bytes.size());
            ADD_FAILURE() << stream << " was taken";
        } catch (const NdefError &error) {
            EXPECT_EQ(error.problem(), NdefProblem::Malformed) << stream;
        }
    }
}

TEST(NdefTlv, CapacityAndTheStreamOfAMessage)
{
    // 48 bytes (one sector): a short head of 2 leaves 46; 15 sectors of 1K hold 720 bytes, a long head of 4 leaves
    // 716; the largest TLV holds 65534.
    EXPECT_EQ(NdefCapacity(48), 46u);
    EXPECT_EQ(NdefCapacity(720), 716u);
    // A message of 255 bytes would need the long head, 4 + 255 = 259 bytes, so an area of 258
    // can't take more than 254.
    EXPECT_EQ(NdefCapacity(258), 254u) << "254 bytes in a short head, no room for a terminator";
    EXPECT_EQ(NdefCapacity(1u << 20), kMaxNdefMessage);
    // The second argument is the size of the area. The stream is padded with zeros to exactly that
    // size, so that whole blocks can be written.
    EXPECT_EQ(HexOf(NdefStream({}, 8)), "0300FE0000000000");
    EXPECT_EQ(HexOf(NdefStream(Hex("D00000"), 5)), "0303D00000") << "a stream the TLV fills has no terminator";
    // The head of 2 and the message of 3 need 5 bytes; a message that doesn't fit is refused, not
    // cut.
    EXPECT_THROW(NdefStream(Hex("D00000"), 4), std::length_error);
    std::vector<std::uint8_t> big(300, 0xAA);
    std::vector<std::uint8_t> stream = NdefStream(big, 320);
    // 300 is over 254, so the length is written as FF and then 0x012C. The head is 4 bytes long,
    // which puts the terminator at 4 + 300 = 304.
    EXPECT_EQ(HexOf({stream.begin(), stream.begin() + 4}), "03FF012C");
    EXPECT_EQ(stream[304], kTlvTerminator);
}

TEST(NdefRecords, TheReferenceUriRecordAndEveryPrefix)
{
    std::vector<std::uint8_t> reference = Hex("D1010C55046578616D706C652E636F6D");
    EXPECT_EQ(Records(reference), json::parse(R"([{"type":"uri","uri":"https://example.com"}])"));
    EXPECT_EQ(HexOf(EncodeNdefMessage({MakeUriRecord("https://example.com")})), HexOf(reference));

    // The longest prefix that matches is the one picked: "https://www." over "https://", "urn:epc:id:" over
    // "urn:epc:" and "urn:".
    struct Case {
        const char *uri;
        std::uint8_t code;
    };
    const Case cases[] = {{"https://www.a.b", 0x02}, {"https://a.b", 0x04}, {"urn:epc:id:x", 0x1E},
                          {"urn:epc:x", 0x22},       {"urn:x", 0x13},       {"ftp://anonymous:anonymous@h", 0x07},
                          {"ftp://ftp.h", 0x08},     {"ftp://h", 0x0D},     {"custom:thing", 0x00}};
    for (const Case &c : cases) {
        std::vector<std::uint8_t> payload = EncodeUriPayload(c.uri);
        // Code 0 means that no prefix was taken off, so the whole URI follows it, as with
        // "custom:thing".
        EXPECT_EQ(payload[0], c.code) << c.uri;
        EXPECT_EQ(DecodeUriPayload(payload), std::optional<std::string>(c.uri)) << c.uri;
    }
    EXPECT_FALSE(DecodeUriPayload({0x24, 'a'})) << "a code past the table";
}

TEST(NdefRecords, TextInUtf8AndUtf16)
{
    // UTF-16 big-endian with a byte-order mark, little-endian with one, and none; a character beyond the BMP.
    struct Case {
        // The first payload byte has the UTF-16 flag in its top bit and the length of the language
        // code in its low six: 82 is UTF-16 with two letters, 02 is UTF-8 with two.
        const char *payload;
        const char *text;
    };
    const Case cases[] = {
        {"82656EFEFF00480069", "Hi"},           {"82656EFFFE48006900", "Hi"}, {"82656E00480069", "Hi"},
        {"82656ED83DDE00", "\xF0\x9F\x98\x80"}, {"02656EC3A9", "\xC3\xA9"},
    };
    for (const Case &c : cases) {
        std::optional<TextPayload> text = DecodeTextPayload(Hex(c.payload));
        ASSERT_TRUE(text) << c.payload;
        EXPECT_EQ(text->text, c.text) << c.payload;
        EXPECT_EQ(text->lang, "en");
    }
    // In order: a high surrogate without its partner, an odd number of UTF-16 bytes, a UTF-8
    // sequence cut short, an overlong form of "/", and a language of 5 bytes where 2 are left.
    for (const char *unsound : {"82656E0048D800", "82656E004800", "02656EC3", "02656EC0AF", "05656E"})
        EXPECT_FALSE(DecodeTextPayload(Hex(unsound))) << unsound;
    // UTF-16 is written big-endian and without a byte-order mark, so a payload that came with a
    // mark does not come back with the same bytes.
    EXPECT_EQ(HexOf(EncodeTextPayload({"\xF0\x9F\x98\x80", "en", true})), "82656ED83DDE00");
    EXPECT_THROW(EncodeTextPayload({"\xC3", "en", false}), std::invalid_argument);
}

TEST(NdefRecords, EveryKindOfRecordGoesToJsonAndBackByteForByte)
{
    // Adjacent literals with no comma between them join into one message, as in the smart poster.
    // A stray or missing comma changes which messages are tested.
    const char *messages[] = {
        // URI, then a text
        "9101065503612E622F63510105540268656869",
        // MIME vCard, external, absolute URI, empty, each in a message of its own
        "D20A0B746578742F7663617264424547494E3A5643415244",
        "D40F03616E64726F69642E636F6D3A706B67612E62",
        "D3130068747470733A2F2F6578616D706C652E636F6D",
        "D00000",
        // a smart poster: URI and title
        "D10217537091010655046162"
        "2E6364510109540264656865616465"
        "72",
        // an unknown type with an ID, and a well-known type no front end knows ("Hc")
        "DD0003020A0B010203",
        "D1020248637878",
    };
    for (const char *message : messages) {
        std::vector<std::uint8_t> bytes = Hex(message);
        std::string text = NdefMessageToJson(bytes.data(), bytes.size());
        // Flags, IDs and length forms must all survive the JSON. A record with no JSON form of its
        // own is carried as "raw", with its type number and its fields in base64.
        EXPECT_EQ(HexOf(NdefMessageFromJson(text)), message) << text;
    }
    EXPECT_EQ(Records(Hex("D10217537091010655046162"
                          "2E6364510109540264656865616465"
                          "72"))[0]["title"],
              "header");
    EXPECT_EQ(Records(Hex("D20A0B746578742F7663617264424547494E3A5643415244"))[0],
              json::parse(R"({"type":"mime","mime":"text/vcard","data_base64":"QkVHSU46VkNBUkQ="})"));
    EXPECT_EQ(Records(Hex("DD0003020A0B010203"))[0],
              json::parse(R"({"type":"raw","tnf":5,"record_type_base64":"","id_base64":"Cgs=",
                              "payload_base64":"AQID"})"));
}

TEST(NdefRecords, ChunkedRecordsAreJoined)
{
    // A MIME record in three chunks: the first with its type, two continuations (TNF 6), the last unchunked.
    std::vector<std::uint8_t> chunked = Hex("B2040274782F794142"
                                            "3600014"
                                            "3"
                                            "5600014"
                                            "4");
    // B2 sets the chunk flag on a MIME record and brings "AB"; 36 and 56 are continuations with no
    // type of their own, bringing "C" and "D". The joined record takes its type from the first
    // chunk.
    std::vector<NdefRecord> records = DecodeNdefMessage(chunked.data(), chunked.size());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(std::string(records[0].type.begin(), records[0].type.end()), "tx/y");
    EXPECT_EQ(HexOf(records[0].payload), "41424344");
}

TEST(NdefRecords, HostileMessagesGiveAnErrorNeverARead)
{
    struct Case {
        const char *name;
        const char *message;
    };
    // Each message breaks one rule. In C1 the short-record flag is clear, so the length is four
    // bytes; a bounds check that adds it to an offset must not wrap. In the chunk cases B2 opens a
    // run that only a continuation (TNF 6) may follow.
    const Case cases[] = {
        {"short payload length past the end", "D1010955046578"},
        {"long payload length of 4 GiB", "C101FFFFFFFF5500"},
        {"type length past the end", "D1FF0155"},
        {"ID length past the end", "D901010955"},
        {"header cut off", "D101"},
        {"no record marked last", "91010155001101015500"},
        {"bytes after the last record", "D0000000"},
        {"a second message begin", "9101015500D1010155"},
        {"a first record without message begin", "51010155"},
        {"a continuation no chunk began", "D6000100"},
        {"a chunk run the message ends in", "B20101415A"},
        {"a chunk followed by a new record", "B20101415A5101015500"},
    };
    for (const Case &c : cases) {
        std::vector<std::uint8_t> bytes = Hex(c.message);
        try {
            DecodeNdefMessage(bytes.data(), bytes.size());
            ADD_FAILURE() << c.name << " was taken";
        } catch (const NdefError &error) {
            EXPECT_EQ(error.problem(), NdefProblem::Malformed) << c.name;
        }
    }
}

TEST(NdefRecords, NestedSmartPostersStopAtTheirDepthAndLargeMessagesPass)
{
    // Ten smart posters, one inside the next, a URI at the heart.
    std::vector<NdefRecord> inner{MakeUriRecord("https://example.com")};
    // Each turn encodes the current message and makes it the payload of a new poster, so the
    // nesting goes deeper than kMaxPosterDepth.
    for (int i = 0; i < 10; ++i)
        inner = {NdefRecord{kTnfWellKnown, {'S', 'p'}, {}, EncodeNdefMessage(inner)}};
    std::vector<std::uint8_t> message = EncodeNdefMessage(inner);
    json records = Records(message);
    // A copy, because the loop walks down by overwriting it while the whole tree is still needed
    // for the dump below.
    json at = records[0];
    for (unsigned depth = 0; depth < kMaxPosterDepth; ++depth) {
        ASSERT_EQ(at["type"], "smart_poster") << depth;
        // Assigning a child to its own parent works here because the library's assignment takes
        // its argument by value: the child is copied before the parent's contents are let go.
        at = at["records"][0];
    }
    // Below the limit a poster is not an error but is left undecoded as a raw record, so its bytes
    // are kept and the message can still be rebuilt exactly.
    EXPECT_EQ(at["type"], "raw");
    EXPECT_EQ(HexOf(NdefMessageFromJson(records.dump())), HexOf(message));
    // The other direction has no such fallback: five posters nested in the JSON are refused.
    EXPECT_THROW(NdefMessageFromJson(R"([{"type":"smart_poster","records":[{"type":"smart_poster","records":[
        {"type":"smart_poster","records":[{"type":"smart_poster","records":[{"type":"smart_poster","uri":"x:"}]}]}]}]}])"),
                 std::invalid_argument);

    // The largest message a TLV holds: one MIME record (a head of 9 bytes) of 65534 - 9.
    std::vector<std::uint8_t> payload(kMaxNdefMessage - 9, 0x5A);
    // The head is one byte of flags, one of type length, four of payload length, as the payload is
    // over 255 bytes, and the three of "a/b".
    std::vector<std::uint8_t> big = EncodeNdefMessage({NdefRecord{kTnfMedia, {'a', '/', 'b'}, {}, payload}});
    ASSERT_EQ(big.size(), kMaxNdefMessage);
    EXPECT_EQ(NdefMessageFromJson(NdefMessageToJson(big.data(), big.size())), big);
}

TEST(NdefJson, RecordsAreBuiltFromTheirFieldsAndBadJsonIsNamed)
{
    // A single object is taken as a message of one record. Without "lang" and "encoding" the text
    // is written as "en" in UTF-8.
    EXPECT_EQ(HexOf(NdefMessageFromJson(R"({"type":"text","text":"hi"})")), "D101055402656E6869");
    EXPECT_EQ(HexOf(NdefMessageFromJson(R"([{"type":"text","text":"hi","lang":"de","encoding":"utf-16"}])")),
              "D10107548264650068"
              "0069");
    // No records give no bytes at all, which is not the same as one empty record, D0 00 00.
    EXPECT_EQ(NdefMessageFromJson("[]"), std::vector<std::uint8_t>{});
    // The poster's fields become records of their own, the URI first and the title after it as a
    // text record in the language given: 10 + 8 = 18 bytes, the 12 in the poster's head.
    EXPECT_EQ(
        HexOf(NdefMessageFromJson(R"({"type":"smart_poster","uri":"https://ab.cd","title":"x","lang":"en"})")),
        HexOf(Hex("D10212537091010655046162"
                  "2E636451010454"
                  "02656E78")));
    // The limits come from the record's layout: the type number has three bits, so 8 can't be
    // stored, and the language length has six, so 63 bytes is the most and the 64 here are
    // refused.
    const char *bad[] = {
        "not json",
        "42",
        R"([{"uri":"x"}])",
        R"([{"type":"link","uri":"x"}])",
        R"([{"type":"uri"}])",
        R"([{"type":"uri","uri":7}])",
        R"([{"type":"text","text":"x","encoding":"latin-1"}])",
        R"([{"type":"mime","mime":"","data_base64":""}])",
        R"([{"type":"mime","mime":"a/b","data_base64":"***"}])",
        R"([{"type":"raw","tnf":8}])",
        R"([{"type":"raw","tnf":-1}])",
        R"([{"type":"text","text":"x","lang":"0123456789012345678901234567890123456789012345678901234567890123"}])",
    };
    // Arrays nested 200,000 deep, whole and cut off: refused, not a stack overflow.
    std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_THROW(NdefMessageFromJson(deep), std::invalid_argument);
    EXPECT_THROW(NdefMessageFromJson(deep.substr(0, 200000)), std::invalid_argument);
    for (const char *text : bad) {
        try {
            // The JSON library's own exceptions do not derive from std::invalid_argument. One that
            // escaped would pass the handler below and fail the test, so parse and type errors
            // have to be translated.
            NdefMessageFromJson(text);
            ADD_FAILURE() << text << " was taken";
        } catch (const std::invalid_argument &) {
        }
    }
}

TEST(NdefImage, ACardImageGivesItsMessageOrSaysWhatIsWrong)
{
    CardImage card = MakeBlankCard(CardKind::Classic1K, {1, 2, 3, 4});
    MadLayout layout = EmptyMad(card.kind);
    layout.Allocate(kNdefAid, {1, 2}, false);
    std::vector<std::uint8_t> mad = EncodeMadSector(layout, 0);
    // Both the image and the directory bytes are captured by reference. The later calls rely on
    // this: they write whatever `card` and `mad` hold at that moment.
    auto putMad = [&] {
        for (std::size_t i = 0; i < mad.size(); ++i)
            card.blocks[1 + i / 16][i % 16] = mad[i];
    };
    putMad();
    card.blocks[3][kTrailerGeneralPurpose] = 0xC1;
    // A message of 60 bytes: it runs from sector 1 into sector 2, past sector 1's trailer.
    std::vector<std::uint8_t> message =
        EncodeNdefMessage({NdefRecord{kTnfMedia, {'a', '/', 'b'}, {}, std::vector<std::uint8_t>(54, 0x11)}});
    // A short head of 3 bytes, the 3 of the type and the payload of 54.
    ASSERT_EQ(message.size(), 60u);
    // 96 is the two sectors' six data blocks of 16 bytes. The TLV head, the message and the
    // terminator take 63 of them and zeros the rest.
    std::vector<std::uint8_t> stream = NdefStream(message, 96);
    std::vector<std::size_t> blocks = SectorDataBlocks({1, 2});
    EXPECT_EQ(blocks, (std::vector<std::size_t>{4, 5, 6, 8, 9, 10}));
    // The stream knows nothing of trailers; the block list steps over them. Byte 47 is the last of
    // block 6 and byte 48 the first of block 8.
    for (std::size_t i = 0; i < stream.size(); ++i)
        card.blocks[blocks[i / 16]][i % 16] = stream[i];
    NdefContent content = ReadNdefImage(card);
    EXPECT_EQ(content.message, message);
    // The capacity is what the area could hold, 96 less the short head of 2, and does not depend
    // on the message now in it.
    EXPECT_EQ(content.capacity, 94u);
    EXPECT_EQ(content.area.sectors, (std::vector<std::size_t>{1, 2}));
    EXPECT_FALSE(content.area.readOnly);

    // Sector 2 unknown: the stream runs into it.
    CardImage partial = card;
    // Block 8 holds stream bytes 48 to 63 and the message ends at byte 61, so its tail can't be
    // known. The read must fail and not fill the gap.
    partial.MarkUnknown(8, 0, 16);
    EXPECT_THROW(ReadNdefImage(partial), NdefError);
    // A directory whose CRC fails.
    CardImage broken = card;
    // This byte is the stored CRC itself, so the entries are intact and only the comparison fails.
    broken.blocks[1][0] ^= 1;
    try {
        ReadNdefImage(broken);
        ADD_FAILURE();
    } catch (const NdefError &error) {
        EXPECT_EQ(error.problem(), NdefProblem::Malformed);
        EXPECT_NE(std::string(error.what()).find("CRC"), std::string::npos) << error.what();
    }
    // A TLV longer than the two sectors.
    CardImage lying = card;
    // This is the TLV's length byte. 0x70 is 112 bytes, while 94 are left after the head.
    lying.blocks[4][1] = 0x70;
    EXPECT_THROW(ReadNdefImage(lying), NdefError);
    // NDEF entries past the card's end (a Mini has 5 sectors) are not followed.
    CardImage mini = MakeBlankCard(CardKind::Mini, {1, 2, 3, 4});
    // The directory is laid out for a 1K card so that sectors 9 and 10 can be allocated, and its
    // CRC is sound. Only the card it is put on is too small.
    MadLayout past = EmptyMad(CardKind::Classic1K);
    past.Allocate(kNdefAid, {9, 10}, false);
    mad = EncodeMadSector(past, 0);
    // putMad writes to `card`, so the Mini has to take that name for a while; the second swap
    // brings the 1K image back for the last check.
    std::swap(card, mini);
    putMad();
    card.blocks[3][kTrailerGeneralPurpose] = 0xC1;
    try {
        ReadNdefImage(card);
        ADD_FAILURE();
    } catch (const NdefError &error) {
        // With its entries out of reach the card counts as having no NDEF at all, which callers
        // can tell apart from damaged data.
        EXPECT_EQ(error.problem(), NdefProblem::NoNdef);
    }
    // A read-only sector: its access bits let no key write.
    std::swap(card, mini);
    // Block 11 is sector 2's trailer. The three bytes hold each access bit both plain and
    // inverted, so they have to be changed together. They give the data blocks 0 1 0: either key
    // reads and neither writes. Sector 1 stays as it was, so one such sector makes the whole area
    // read-only.
    card.blocks[11][6] = 0x07;
    card.blocks[11][7] = 0x8F;
    card.blocks[11][8] = 0x0F;
    EXPECT_TRUE(ReadNdefImage(card).area.readOnly);
}

}  // namespace
