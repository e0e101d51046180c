// Key maps (binary and JSON), a dump's trailers taken as a key map, and key dictionaries.
#include <gtest/gtest.h>

#include "mifare/access_conditions.h"
#include "mifare/dump.h"
#include "mifare/hex.h"
#include "mifare/key_dictionary.h"
#include "mifare/key_map.h"

using namespace quelt::mifare;

namespace {

const Key kKeyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const Key kKeyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};

std::string Describe(const KeyMap &map)
{
    std::string text;
    for (const SectorKeys &keys : map.sectors)
        text += (keys.a ? Hex(*keys.a) : "------------") + " " + (keys.b ? Hex(*keys.b) : "------------") + "\n";
    return text;
}

std::string ErrorOf(KeyMapFormat format, const std::string &content)
{
    try {
        ParseKeyMap(format, content, "keys");
    } catch (const FileError &error) {
        return error.what();
    }
    return "";
}

KeyMap SampleMap(std::size_t sectors)
{
    KeyMap map;
    map.sectors.resize(sectors, SectorKeys{kKeyA, kKeyB});
    map.sectors[1].a.reset();
    map.sectors[sectors - 1].b.reset();
    return map;
}

TEST(KeyMaps, BinaryIsEveryKeyAThenEveryKeyB)
{
    KeyMap map = SampleMap(16);
    std::string bytes = FormatKeyMap(KeyMapFormat::Binary, map, "quelt");
    ASSERT_EQ(bytes.size(), 192u);
    EXPECT_EQ(Hex(reinterpret_cast<const std::uint8_t *>(bytes.data()), 18),
              "A0A1A2A3A4A5000000000000A0A1A2A3A4A5");
    EXPECT_EQ(Hex(reinterpret_cast<const std::uint8_t *>(bytes.data()) + 96, 6), "B0B1B2B3B4B5");
    KeyMap parsed = ParseKeyMap(KeyMapFormat::Binary, bytes, "keys.bin");
    EXPECT_EQ(Hex(*parsed.sectors[1].a), "000000000000") << "the binary form cannot say a key is not known";
    EXPECT_EQ(Hex(*parsed.sectors[2].b), Hex(kKeyB));
}

TEST(KeyMaps, JsonKeepsTheKeysNotKnown)
{
    for (std::size_t sectors : {5, 16, 40}) {
        KeyMap map = SampleMap(sectors);
        std::string json = FormatKeyMap(KeyMapFormat::Json, map, "quelt");
        EXPECT_EQ(Describe(ParseKeyMap(KeyMapFormat::Json, json, "keys.json")), Describe(map)) << sectors;
    }
    EXPECT_NE(FormatKeyMap(KeyMapFormat::Json, SampleMap(5), "quelt").find("\"KeyA\": null"), std::string::npos);
}

TEST(KeyMaps, ADumpServesAsAKeyMapWithTheKeysItKnows)
{
    CardImage card = MakeBlankCard(CardKind::Mini, {0x11, 0x22, 0x33, 0x44});
    std::copy(kKeyA.begin(), kKeyA.end(), card.blocks[7].begin() + kTrailerKeyA);
    card.MarkUnknown(11, kTrailerKeyB, kKeySize);
    KeyMap fromCard = KeyMapOfCard(card);
    EXPECT_EQ(Hex(*fromCard.sectors[1].a), Hex(kKeyA));
    EXPECT_FALSE(fromCard.sectors[2].b.has_value());
    EXPECT_EQ(Hex(*fromCard.sectors[2].a), "FFFFFFFFFFFF");

    // A JSON dump's "SectorKeys" read as a key map give the same keys.
    std::string json = FormatDump(DumpFormat::Json, card, "quelt");
    EXPECT_EQ(Describe(ParseKeyMap(KeyMapFormat::Json, json, "card.json")), Describe(fromCard));
}

TEST(KeyMaps, MalformedMapsAreRefusedWithTheirFaultNamed)
{
    std::string json = FormatKeyMap(KeyMapFormat::Json, SampleMap(5), "quelt");
    std::string badKey = json;
    badKey.replace(badKey.find("\"A0A1A2A3A4A5\""), 14, "\"A0A1\"");
    std::string sixSectors = json;
    sixSectors.replace(sixSectors.find("\"4\": {"), 6, "\"5\": {\"KeyA\": null}, \"4\": {");
    struct Case {
        KeyMapFormat format;
        std::string content;
        const char *message;
    };
    const Case cases[] = {
        {KeyMapFormat::Binary, std::string(100, '\0'),
         "keys: 100 bytes; a binary key map holds 12 bytes for each of"},
        {KeyMapFormat::Binary, std::string(360, '\0'), "360 bytes"},
        {KeyMapFormat::Json, "[", "keys: line 1: not JSON"},
        {KeyMapFormat::Json,
         "{\"SectorKeys\": {\"0\": " + std::string(100000, '[') + std::string(100000, ']') + "}}",
         "keys: line 1: arrays and objects nested deeper than 32 levels"},
        {KeyMapFormat::Json, "{}", "keys: no \"SectorKeys\" object"},
        {KeyMapFormat::Json, badKey, "keys: SectorKeys.0.KeyA: expected 12 hex digits or null"},
        {KeyMapFormat::Json, sixSectors, "keys: 6 sectors from \"0\" up"},
    };
    for (const Case &c : cases)
        EXPECT_NE(ErrorOf(c.format, c.content).find(c.message), std::string::npos)
            << ErrorOf(c.format, c.content) << " / " << c.message;
    EXPECT_EQ(KeyMapFormatOf("a.BIN"), KeyMapFormat::Binary);
    EXPECT_EQ(KeyMapFormatOf("a.json"), KeyMapFormat::Json);
    EXPECT_THROW(KeyMapFormatOf("a.eml"), FileError);
}

TEST(KeyDictionaries, OneKeyALineWithCommentsAndBlankLinesEachKeyOnce)
{
    std::vector<Key> keys =
        ParseKeyDictionary("# transport\nFFFFFFFFFFFF\n\n  a0a1a2a3a4a5  # MAD\r\nFFFFFFFFFFFF\n", "keys.dic");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(Hex(keys[0]), "FFFFFFFFFFFF");
    EXPECT_EQ(Hex(keys[1]), "A0A1A2A3A4A5");
    auto error = [](const std::string &content) {
        try {
            ParseKeyDictionary(content, "keys.dic");
        } catch (const FileError &e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(error("FFFFFFFFFFFF\nFFFFFFFFFF\n"), "keys.dic: line 2: a key is 12 hex digits, found 'FFFFFFFFFF'");
    EXPECT_EQ(error("# nothing\n\n"), "keys.dic: holds no key");
    EXPECT_EQ(Hex(WellKnownKeys().front()), "FFFFFFFFFFFF");
}

}  // namespace
