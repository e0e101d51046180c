// What the tool prints: a human table by default, one JSON document with --json; hex and ASCII renderings;
// the progress bar of long commands, on a terminal only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "card/card_text.h"
#include "mifare/hex.h"

namespace quelt::card {
struct CardInfo;
}  // namespace quelt::card

namespace quelt::cli {

using mifare::Hex;
using mifare::SpacedHex;

using card::CardInfo;

// Printable ASCII, '.' for the rest.
std::string Printable(const std::uint8_t *bytes, std::size_t count);

// Texts from outside (file and port names, dump and key lines, the reader's own texts) may hold any byte. Every
// one the tool prints goes through these: on the terminal, control bytes (but newline and tab) and bytes that
// are not UTF-8 become \xNN, so none can steer the terminal; in JSON, bytes that are not UTF-8 become U+FFFD
// and control bytes are escaped, so the document is always valid and printing it never throws.
std::string TerminalText(const std::string &text);
std::string JsonText(const nlohmann::ordered_json &document, int indent = -1);
// A message line on standard error ("quelt: ..."), escaped for the terminal.
void PrintMessage(const std::string &line);

// A card as every command shows it in JSON: {"uid", "atqa", "sak", "type"}, the bytes in hex.
nlohmann::ordered_json CardJson(const CardInfo &card);

// One command's result: `human` on stdout, or `document` as JSON with --json. Throws a Failure when standard
// output cannot take it.
void Emit(bool json, const nlohmann::ordered_json &document, const std::string &human);
// Flushes standard output; a Failure when what was printed did not get out (a full disk, a closed pipe).
void CheckStandardOutput();

using card::BlockList;

// The lines of a block table: "  4  00 11 ... FF  |..............|" with a note for trailers.
std::string BlockTable(unsigned firstBlock, const std::vector<std::uint8_t> &data);

// A progress bar on stderr that draws only when stderr is a terminal.
class Progress {
public:
    Progress(std::string label, unsigned total);
    ~Progress();
    // `detail` follows the count ("3 of 16 sectors open"); a line shorter than the last is blanked out to its end.
    void Update(unsigned done, const std::string &detail = "");

private:
    std::string label_;
    unsigned total_;
    bool enabled_;
    std::size_t drawn_ = 0;  // the length of the line on the terminal
};

}  // namespace quelt::cli
