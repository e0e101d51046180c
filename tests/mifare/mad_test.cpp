// The MIFARE Application Directory as `view` shows it: announced by sector 0's general-purpose byte, its CRC
// checked, its entries listed.
#include <gtest/gtest.h>

#include "mifare/hex.h"
#include "mifare/mad.h"

using namespace quelt::mifare;

namespace {

// A card formatted for NDEF: every sector of a 1K card given to the NDEF application (AID E103).
CardImage NdefCard()
{
    CardImage card = MakeBlankCard(CardKind::Classic1K, {0x11, 0x22, 0x33, 0x44});
    std::vector<std::uint8_t> mad;
    EXPECT_TRUE(ParseHex("140103E103E103E103E103E103E103E103E103E103E103E103E103E103E103E1", mad));
    std::copy(mad.begin(), mad.begin() + 16, card.blocks[1].begin());
    std::copy(mad.begin() + 16, mad.end(), card.blocks[2].begin());
    card.blocks[3][kTrailerGeneralPurpose] = 0xC1;  // directory available, multi-application card, version 1
    return card;
}

TEST(Mad, TheCrcOfAnNdefDirectoryMatches)
{
    std::optional<Mad> mad = ReadMad(NdefCard());
    ASSERT_TRUE(mad);
    EXPECT_EQ(mad->version, 1u);
    ASSERT_EQ(mad->copies.size(), 1u);
    const MadCopy &copy = mad->copies[0];
    EXPECT_EQ(copy.computedCrc, 0x14);
    EXPECT_TRUE(copy.crcOk());
    ASSERT_EQ(copy.entries.size(), 15u);
    EXPECT_EQ(copy.entries[0].sector, 1u);
    EXPECT_EQ(copy.entries[14].sector, 15u);
    EXPECT_EQ(copy.entries[0].aid, 0xE103);
    EXPECT_STREQ(MadApplicationName(copy.entries[0].aid), "NDEF");
}

TEST(Mad, AChangedEntryBreaksTheCrcAndNoAnnouncementMeansNoDirectory)
{
    CardImage card = NdefCard();
    card.blocks[2][0] = 0x00;
    EXPECT_FALSE(ReadMad(card)->copies[0].crcOk());
    card.blocks[3][kTrailerGeneralPurpose] = 0x69;
    EXPECT_FALSE(ReadMad(card));
}

TEST(Mad, AVersionTwoDirectoryOnA4KCardHasItsSecondPartInSector16)
{
    CardImage card = MakeBlankCard(CardKind::Classic4K, {0x11, 0x22, 0x33, 0x44});
    card.blocks[3][kTrailerGeneralPurpose] = 0xC2;
    std::vector<std::uint8_t> second(48, 0x00);
    second[2] = 0x03;  // sector 17: NDEF
    second[3] = 0xE1;
    second[0] = MadCrc(second.data() + 1, second.size() - 1);
    for (std::size_t i = 0; i < second.size(); ++i)
        card.blocks[64 + i / 16][i % 16] = second[i];
    std::optional<Mad> mad = ReadMad(card);
    ASSERT_TRUE(mad);
    ASSERT_EQ(mad->copies.size(), 2u);
    EXPECT_EQ(mad->copies[1].sector, 16u);
    EXPECT_EQ(mad->copies[1].entries.size(), 23u);
    EXPECT_EQ(mad->copies[1].entries[0].sector, 17u);
    EXPECT_EQ(mad->copies[1].entries[0].aid, 0xE103);
    EXPECT_EQ(mad->copies[1].entries[22].sector, 39u);
    EXPECT_TRUE(mad->copies[1].crcOk());
    EXPECT_FALSE(mad->copies[0].crcOk()) << "sector 0 of a blank card holds no directory";
}

}  // namespace
