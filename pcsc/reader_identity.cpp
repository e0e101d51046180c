/*
 * Splits a reader's version text at its last space or tab and packs the word after it into a
 * number when it parses as a version, leaving the whole text as the type when it does not.
 */
#include "pcsc/reader_identity.h"

#include "mifare/hex.h"

namespace quelt::pcsc {
namespace {

// "2.3.17" -> 0x02030011; false for anything else than one to three numbers separated by dots.
bool ParseVersion(const std::string &word, std::uint32_t &version)
{
    unsigned parts[3] = {0, 0, 0};
    std::size_t count = 0, digits = 0;
    for (char c : word) {
        if (c == '.') {
            if (digits == 0 || ++count == 3)
                return false;
            digits = 0;
        } else if (c >= '0' && c <= '9' && digits < 5) {
            // At most five digits get here, so a part stays at or below 99999 and cannot overflow.
            parts[count] = parts[count] * 10 + static_cast<unsigned>(c - '0');
            ++digits;
        } else {
            return false;
        }
    }
    // Refuses an empty word and a trailing dot, and keeps each part within its own bits of the
    // packed number.
    if (digits == 0 || parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF)
        return false;
    version = parts[0] << 24 | parts[1] << 16 | parts[2];
    return true;
}

std::string Trim(const std::string &text)
{
    std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

ReaderIdentity IdentityOf(const std::string &versionText, const std::uint8_t *serial, std::size_t serialSize)
{
    ReaderIdentity identity;
    identity.serial = mifare::Hex(serial, serialSize);
    std::string text = Trim(versionText);
    identity.type = text;
    std::size_t space = text.find_last_of(" \t");
    std::string word = space == std::string::npos ? text : text.substr(space + 1);
    if (!word.empty() && (word[0] == 'v' || word[0] == 'V'))
        word.erase(0, 1);
    std::uint32_t version = 0;
    if (ParseVersion(word, version)) {
        identity.version = version;
        // A text that is a version number alone names no type.
        identity.type = space == std::string::npos ? "" : Trim(text.substr(0, space));
    }
    return identity;
}

}  // namespace quelt::pcsc
