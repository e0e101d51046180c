// The NDEF message on the card in the field: read through the application directory, written in the order that
// never shows a reader half a message, formatted, erased and made read-only, each touching only the directory's
// sectors and those it gives the NDEF application.
#pragma once

#include <string>
#include <vector>

#include "card/card_session.h"
#include "mifare/ndef.h"

namespace quelt::card {

// The public keys: key A of the directory's sectors, and key A of the NDEF sectors.
extern const Key kMadKeyA;
extern const Key kNdefKeyA;

// The session's keys with the public key A of each sector tried first (the directory's on sectors 0 and 16, the
// NDEF sectors' on the others), so that a card laid out as phones lay it out opens with one authentication a
// sector.
KeyChoice WithPublicKeysFirst(KeyChoice keys, std::size_t sectors);

struct NdefCardRead {
    mifare::NdefArea area;
    std::vector<std::uint8_t> message;
    std::size_t capacity = 0;  // the longest message the NDEF sectors hold
};

// Reads the directory, then the NDEF sectors in its order up to the end of the NDEF TLV (each sector read in one
// exchange). Throws an Error: NoNdef, NdefData for a directory whose CRC fails or a stream that runs past its
// sectors, NoKey, or the reader's.
NdefCardRead ReadNdef(CardSession &session);

struct NdefWriteOutcome {
    bool written = false;
    std::size_t capacity = 0;  // the longest message that fits
};

// Writes the message into the NDEF sectors (the TLV with length 0 first, then the blocks after the first, then the
// first with the real length), and the blocks its stream covers only. Where it does not fit nothing is written and
// `written` is false. Throws ReadOnly for sectors whose access bits deny the write.
NdefWriteOutcome WriteNdef(CardSession &session, const std::vector<std::uint8_t> &message);

struct NdefFormat {
    Key keyB{};                        // key B of every sector formatted
    std::vector<std::size_t> sectors;  // the NDEF sectors wanted; empty: every one but the directory's
    bool takeUsed = false;             // take sectors the directory gives another application
};

struct NdefFormatOutcome {
    std::vector<std::size_t> formatted;  // the NDEF sectors, in order
    std::vector<std::string> skipped;    // "sector 5: held by application 0x4801", one a sector left out
};

// The trailers a format writes: the directory's (key A A0A1A2A3A4A5, 78 77 88, the general-purpose byte of its
// version) and an NDEF sector's (key A D3F7D3F7D3F7, 7F 07 88, 40), with key B; and the read-only ones (07 8F 0F,
// an NDEF sector's general-purpose byte 43).
mifare::Block MadTrailer(unsigned version, const Key &keyB, bool readOnly = false);
mifare::Block NdefTrailer(const Key &keyB, bool readOnly = false);

// Formats the card for NDEF: first checks that the directory's sectors can be written, then writes each NDEF
// sector the keys open (data zeroed, the first holding the empty message 03 00 FE, its trailer), then the
// directory naming those. Throws NoKey where a directory sector cannot be written, Argument for a sector past the
// card or one of the directory's.
NdefFormatOutcome FormatNdef(CardSession &session, const NdefFormat &format);

// Empties the message (03 00 FE first, then the blocks the old message used zeroed); with `transport`, returns
// the NDEF sectors to the transport configuration, frees them in the directory, and returns the directory's
// sectors too where no other application is left.
void EraseNdef(CardSession &session, bool transport);

// The confirmation LockNdef needs, word for word.
extern const char *const kLockConfirmation;

// Writes the read-only trailers on the NDEF sectors and the directory's, each with the key B that opens it (kept
// as key B): no key can write them again. Refused (Refused, nothing sent) unless `confirm` is kLockConfirmation.
void LockNdef(CardSession &session, const std::string &confirm);

}  // namespace quelt::card
