// What the dump formats share: blocks as the formats deliver them, and the card image made of them. Internal
// to the dump code.
#pragma once

#include <string>
#include <vector>

#include "mifare/card_image.h"

namespace quelt::mifare::dump {

struct Blocks {
    std::vector<Block> blocks;
    std::vector<ByteMask> unknown;  // may be shorter than blocks
};

// The image of whole blocks: the kind from their number, the UID from `uid` or block 0, ATQA and SAK the
// kind's. Throws FileError naming `name`.
CardImage ImageOf(Blocks parsed, const std::string &name, std::vector<std::uint8_t> uid);

// 32 characters, each pair hex digits or, where `unknown` is given, `--` for a byte not known.
bool ParseBlockText(const std::string &text, Block &block, ByteMask *unknown = nullptr);
std::string BlockText(const Block &block, ByteMask unknown = 0);

Blocks ParseEml(const std::string &content, const std::string &name);
std::string FormatEml(const CardImage &card);
Blocks ParseMct(const std::string &content, const std::string &name);
std::string FormatMct(const CardImage &card);

CardImage ParseJson(const std::string &content, const std::string &name, const std::vector<std::uint8_t> *uid);
std::string FormatJson(const CardImage &card, const std::string &creator);

}  // namespace quelt::mifare::dump
