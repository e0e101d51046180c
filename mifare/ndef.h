// NDEF on a Classic card: the NFC Forum's message kept in the sectors the application directory gives the NDEF
// application, as one TLV stream across their data blocks, and the records of that message. Hostile bytes from a
// card or a file give an NdefError or the records that are sound; nothing here reads past the bytes it is given,
// and every loop moves forward.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mifare/card_image.h"
#include "mifare/mad.h"

namespace quelt::mifare {

// What is wrong: no NDEF application at all, or bytes that are malformed.
enum class NdefProblem { NoNdef, Malformed };

class NdefError : public std::runtime_error {
public:
    NdefError(NdefProblem problem, const std::string &message) : std::runtime_error(message), problem_(problem) {}
    NdefProblem problem() const { return problem_; }

private:
    NdefProblem problem_;
};

// ---- The TLV stream ----

constexpr std::uint8_t kTlvNull = 0x00;
constexpr std::uint8_t kTlvNdef = 0x03;
constexpr std::uint8_t kTlvTerminator = 0xFE;
constexpr std::size_t kMaxNdefMessage = 0xFFFE;  // the long length's largest

struct NdefTlv {
    std::size_t start = 0;   // its type byte
    std::size_t value = 0;   // its first value byte
    std::size_t length = 0;  // of the value

    std::size_t end() const { return value + length; }
};

// The first NDEF TLV of a stream: NULLs skipped, proprietary, lock and memory control TLVs (and any other type)
// skipped by their length. nullopt when a terminator or the stream's end comes first. Throws Malformed where a
// length runs past the stream. `terminated`, when given, says whether a terminator ended the search.
std::optional<NdefTlv> FindNdefTlv(const std::uint8_t *stream, std::size_t size, bool *terminated = nullptr);
// The head of an NDEF TLV holding `length` bytes: 03 and the length (one byte, or FF and two big-endian).
std::vector<std::uint8_t> NdefTlvHead(std::size_t length);
// The stream of one message: its TLV, then the terminator where room is left in `size` bytes, then zeros up to
// `size`. Throws std::length_error where it does not fit (NdefCapacity says what does).
std::vector<std::uint8_t> NdefStream(const std::vector<std::uint8_t> &message, std::size_t size);
// The longest message a stream of `size` bytes holds.
std::size_t NdefCapacity(std::size_t size);

// ---- The NDEF sectors ----

// The data blocks of `sectors` in order, the trailers left out (15 a sector in the big sectors of a 4K card).
std::vector<std::size_t> SectorDataBlocks(const std::vector<std::size_t> &sectors);

// Where a card or an image keeps its NDEF message.
struct NdefArea {
    unsigned madVersion = 1;
    std::vector<std::size_t> sectors;  // the directory's NDEF sectors, in its order
    std::vector<std::size_t> blocks;   // their data blocks
    bool readOnly = false;             // an NDEF sector's access bits or general-purpose byte deny writes
};

// Whether a sector's trailer lets no key write its data blocks, or its general-purpose byte says so.
bool NdefSectorReadOnly(const Block &trailer);

// The NDEF sectors the directory names; throws NoNdef where there is no directory or no NDEF sector in it, and
// Malformed for a directory whose CRC fails or that is not known whole.
NdefArea NdefAreaOf(const MadLayout &layout);

struct NdefContent {
    NdefArea area;
    std::vector<std::uint8_t> message;
    std::size_t capacity = 0;
};

// The message of a card image: its directory, then the TLV stream of its NDEF sectors. Throws NdefError; a byte
// of the stream the image does not know is Malformed.
NdefContent ReadNdefImage(const CardImage &image);

// ---- Records ----

constexpr std::uint8_t kTnfEmpty = 0;
constexpr std::uint8_t kTnfWellKnown = 1;
constexpr std::uint8_t kTnfMedia = 2;
constexpr std::uint8_t kTnfAbsoluteUri = 3;
constexpr std::uint8_t kTnfExternal = 4;
constexpr std::uint8_t kTnfUnknown = 5;
constexpr std::uint8_t kTnfUnchanged = 6;

struct NdefRecord {
    std::uint8_t tnf = kTnfEmpty;
    std::vector<std::uint8_t> type, id, payload;

    bool operator==(const NdefRecord &other) const
    {
        return tnf == other.tnf && type == other.type && id == other.id && payload == other.payload;
    }
};

// The records of a message, chunked records joined into one. An empty message has none. Throws Malformed where a
// length runs past the message, a chunk run is broken, or bytes follow the record marked last.
std::vector<NdefRecord> DecodeNdefMessage(const std::uint8_t *bytes, std::size_t size);
// The message of the records, each whole (short form where the payload is under 256 bytes); none gives no bytes.
std::vector<std::uint8_t> EncodeNdefMessage(const std::vector<NdefRecord> &records);

// The URI of a "U" payload: its prefix code expanded; nullopt for a code past the table or an empty payload.
std::optional<std::string> DecodeUriPayload(const std::vector<std::uint8_t> &payload);
// The "U" payload of a URI, with the longest prefix of the table that matches.
std::vector<std::uint8_t> EncodeUriPayload(const std::string &uri);

struct TextPayload {
    std::string text;  // UTF-8
    std::string lang;
    bool utf16 = false;
};
// A "T" payload; nullopt where the language runs past it or the text is not sound UTF-8 or UTF-16.
std::optional<TextPayload> DecodeTextPayload(const std::vector<std::uint8_t> &payload);
// Throws std::invalid_argument for a language longer than 63 bytes or text that is not UTF-8. UTF-16 is written
// big-endian with no byte-order mark.
std::vector<std::uint8_t> EncodeTextPayload(const TextPayload &text);

NdefRecord MakeUriRecord(const std::string &uri);
NdefRecord MakeTextRecord(const TextPayload &text);
// A record of a well-known type ("Sp", "U", ...) whose type is `type`.
bool IsWellKnown(const NdefRecord &record, const char *type);

// ---- Records as JSON (docs/ndef.md) ----

// The most smart posters nested in one another that are decoded as such; a deeper one stays raw.
constexpr unsigned kMaxPosterDepth = 4;

// The records of a message as a JSON array. Throws Malformed as DecodeNdefMessage does.
std::string NdefMessageToJson(const std::uint8_t *bytes, std::size_t size);
// The message of a JSON array of records, or of one record object. Throws std::invalid_argument naming what is
// wrong with the JSON.
std::vector<std::uint8_t> NdefMessageFromJson(const std::string &json);

}  // namespace quelt::mifare
