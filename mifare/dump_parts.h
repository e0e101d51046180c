// What the dump formats share: blocks as the formats deliver them, what a file says of the card beside them, and
// the card image made of both. Internal to the dump code.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mifare/card_image.h"

namespace quelt::mifare::dump {

struct Blocks {
    std::vector<Block> blocks;
    std::vector<ByteMask> unknown;  // may be shorter than blocks
};

// The card as a file describes it beside its blocks (JSON's "Card", the Flipper file's header); empty where the
// format or the file says nothing.
struct CardEntry {
    std::vector<std::uint8_t> uid;
    std::optional<std::array<std::uint8_t, 2>> atqa;  // air order
    std::optional<std::uint8_t> sak;
    std::string uidField;  // the entry's name in messages, say "Card.UID"
};

// What block 0 says of the UID. A 4-byte UID is followed by its BCC, the SAK and the ATQA; a 7-byte UID by the
// SAK and the ATQA, whose first byte has 0x40 set for a double-size UID. The ATQA's place decides; where both
// layouts fit (or neither), a SAK of a known card in its place, then the BCC, does.
struct BlockZero {
    std::size_t uidSize;
    bool decisive;  // the ATQA bytes of one layout only fit
    std::array<std::uint8_t, 2> atqa;
    std::uint8_t sak;
};
// `atqaKnown`: bytes 4 to 9 of block 0 are known.
BlockZero ReadBlockZero(const Block &zero, bool atqaKnown);

// The image of whole blocks: the kind from their number; the UID from `uid` (the caller's, which block 0 must
// begin with), else from block 0 (its ATQA bytes and BCC say how long it is), where the entry's UID does not
// say the same a warning in `notes`; ATQA and SAK the entry's, else block 0's where they fit the kind, else the
// kind's. Throws FileError naming `name`.
CardImage ImageOf(Blocks parsed, const std::string &name, const std::vector<std::uint8_t> *uid,
                  const CardEntry &entry = {}, std::vector<std::string> *notes = nullptr);

// Editors on Windows start a UTF-8 text with a byte-order mark; the text is what follows it.
std::string WithoutByteOrderMark(const std::string &content);

// 32 characters, each pair hex digits or, where `unknown` is given, `--` for a byte not known.
bool ParseBlockText(const std::string &text, Block &block, ByteMask *unknown = nullptr);
std::string BlockText(const Block &block, ByteMask unknown = 0);

Blocks ParseEml(const std::string &content, const std::string &name);
std::string FormatEml(const CardImage &card);
Blocks ParseMct(const std::string &content, const std::string &name);
std::string FormatMct(const CardImage &card);

CardImage ParseJson(const std::string &content, const std::string &name, const std::vector<std::uint8_t> *uid,
                    std::vector<std::string> *notes);
std::string FormatJson(const CardImage &card, const std::string &creator);

CardImage ParseFlipper(const std::string &content, const std::string &name, const std::vector<std::uint8_t> *uid,
                       std::vector<std::string> *notes);
std::string FormatFlipper(const CardImage &card);

}  // namespace quelt::mifare::dump
