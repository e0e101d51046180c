#include "mifare/ndef.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "mifare/access_conditions.h"

namespace quelt::mifare {
namespace {

[[noreturn]] void Malformed(const std::string &message)
{
    throw NdefError(NdefProblem::Malformed, message);
}

// The URI prefixes of the "U" record, by code.
constexpr const char *kUriPrefixes[] = {
    "",
    "http://www.",
    "https://www.",
    "http://",
    "https://",
    "tel:",
    "mailto:",
    "ftp://anonymous:anonymous@",
    "ftp://ftp.",
    "ftps://",
    "sftp://",
    "smb://",
    "nfs://",
    "ftp://",
    "dav://",
    "news:",
    "telnet://",
    "imap:",
    "rtsp://",
    "urn:",
    "pop:",
    "sip:",
    "sips:",
    "tftp:",
    "btspp://",
    "btl2cap://",
    "btgoep://",
    "tcpobex://",
    "irdaobex://",
    "file://",
    "urn:epc:id:",
    "urn:epc:tag:",
    "urn:epc:pat:",
    "urn:epc:raw:",
    "urn:epc:",
    "urn:nfc:",
};
constexpr std::size_t kUriPrefixCount = sizeof kUriPrefixes / sizeof kUriPrefixes[0];

// Appends the UTF-8 form of a code point.
void PutUtf8(std::string &out, std::uint32_t point)
{
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | point >> 6);
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | point >> 12);
        out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | point >> 18);
        out += static_cast<char>(0x80 | (point >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

// The code points of UTF-8 text; nullopt where it is not sound (overlong forms, surrogates, past U+10FFFF).
std::optional<std::vector<std::uint32_t>> CodePoints(const std::uint8_t *bytes, std::size_t size)
{
    std::vector<std::uint32_t> points;
    for (std::size_t at = 0; at < size;) {
        std::uint8_t lead = bytes[at];
        std::size_t extra = lead < 0x80             ? 0
                            : (lead & 0xE0) == 0xC0 ? 1
                            : (lead & 0xF0) == 0xE0 ? 2
                            : (lead & 0xF8) == 0xF0 ? 3
                                                    : 4;
        if (extra == 4 || extra > size - at - 1)
            return std::nullopt;
        std::uint32_t point = extra == 0 ? lead : lead & (0x3F >> extra);
        for (std::size_t i = 1; i <= extra; ++i) {
            if ((bytes[at + i] & 0xC0) != 0x80)
                return std::nullopt;
            point = point << 6 | (bytes[at + i] & 0x3F);
        }
        static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (point < kLeast[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return std::nullopt;
        points.push_back(point);
        at += extra + 1;
    }
    return points;
}

bool SoundUtf8(const std::vector<std::uint8_t> &bytes, std::size_t from)
{
    return CodePoints(bytes.data() + from, bytes.size() - from).has_value();
}

// The big-endian 16-bit length or the one byte of a TLV at `at`; advances `at` past it.
std::size_t TlvLength(const std::uint8_t *stream, std::size_t size, std::size_t &at)
{
    if (at >= size)
        Malformed(fmt::format("the TLV at byte {} has no length", at - 1));
    if (stream[at] != 0xFF)
        return stream[at++];
    if (at + 2 >= size)
        Malformed(fmt::format("the TLV at byte {} has its long length cut off", at - 1));
    std::size_t length = static_cast<std::size_t>(stream[at + 1]) << 8 | stream[at + 2];
    at += 3;
    return length;
}

}  // namespace

std::optional<NdefTlv> FindNdefTlv(const std::uint8_t *stream, std::size_t size, bool *terminated)
{
    if (terminated)
        *terminated = false;
    std::size_t at = 0;
    while (at < size) {
        std::size_t start = at;
        std::uint8_t type = stream[at++];
        if (type == kTlvNull)
            continue;
        if (type == kTlvTerminator) {
            if (terminated)
                *terminated = true;
            return std::nullopt;
        }
        std::size_t length = TlvLength(stream, size, at);
        if (length > size - at)
            Malformed(fmt::format("the TLV of type {:02X} at byte {} holds {} bytes, {} are left in its sectors",
                                  type, start, length, size - at));
        if (type == kTlvNdef)
            return NdefTlv{start, at, length};
        at += length;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> NdefTlvHead(std::size_t length)
{
    if (length < 0xFF)
        return {kTlvNdef, static_cast<std::uint8_t>(length)};
    return {kTlvNdef, 0xFF, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
}

std::size_t NdefCapacity(std::size_t size)
{
    // A short head takes 2 bytes, a long one 4; the terminator one more, left out only where the TLV fills all.
    if (size < 2)
        return 0;
    std::size_t shortFit = std::min<std::size_t>(size - 2, 0xFE);
    std::size_t longFit = size >= 4 ? std::min(size - 4, kMaxNdefMessage) : 0;
    return std::max(shortFit, longFit);
}

std::vector<std::uint8_t> NdefStream(const std::vector<std::uint8_t> &message, std::size_t size)
{
    if (message.size() > NdefCapacity(size))
        throw std::length_error(
            fmt::format("the message of {} bytes does not fit: {} bytes fit", message.size(), NdefCapacity(size)));
    std::vector<std::uint8_t> stream = NdefTlvHead(message.size());
    stream.reserve(std::max(size, stream.size() + message.size()));
    stream.insert(stream.end(), message.begin(), message.end());
    if (stream.size() < size)
        stream.push_back(kTlvTerminator);
    stream.resize(size, 0);
    return stream;
}

std::vector<std::size_t> SectorDataBlocks(const std::vector<std::size_t> &sectors)
{
    std::vector<std::size_t> blocks;
    for (std::size_t sector : sectors)
        for (std::size_t block = FirstBlockOf(sector); block < TrailerOf(sector); ++block)
            blocks.push_back(block);
    return blocks;
}

bool NdefSectorReadOnly(const Block &trailer)
{
    if ((trailer[kTrailerGeneralPurpose] & 0x03) == 0x03)
        return true;
    AccessConditions access = DecodeAccessBits(trailer.data() + kTrailerAccess);
    if (!access.valid())
        return true;
    for (unsigned group = 0; group < kTrailerGroup; ++group)
        if (DataHolders(access, group, DataOperation::Write) == Holders::Never)
            return true;
    return false;
}

NdefArea NdefAreaOf(const MadLayout &layout)
{
    NdefArea area;
    area.madVersion = layout.version;
    area.sectors = layout.SectorsOf(kNdefAid);
    if (area.sectors.empty())
        throw NdefError(NdefProblem::NoNdef, "the application directory names no NDEF sector");
    area.blocks = SectorDataBlocks(area.sectors);
    return area;
}

NdefContent ReadNdefImage(const CardImage &image)
{
    std::optional<Mad> mad = ReadMad(image);
    if (!mad)
        throw NdefError(NdefProblem::NoNdef, "the card holds no application directory");
    MadLayout layout;
    try {
        layout = LayoutOf(*mad, image.kind);
    } catch (const std::runtime_error &error) {
        Malformed(error.what());
    }
    NdefContent content;
    content.area = NdefAreaOf(layout);
    for (std::size_t sector : content.area.sectors)
        if (image.BlockKnown(TrailerOf(sector)) || image.Known(TrailerOf(sector), kTrailerGeneralPurpose))
            content.area.readOnly = content.area.readOnly || NdefSectorReadOnly(image.blocks[TrailerOf(sector)]);
    std::vector<std::uint8_t> stream;
    stream.reserve(content.area.blocks.size() * kBlockSize);
    for (std::size_t block : content.area.blocks) {
        if (!image.BlockKnown(block)) {
            // What the stream holds up to the unknown block may be all there is; only a TLV that needs it fails.
            break;
        }
        stream.insert(stream.end(), image.blocks[block].begin(), image.blocks[block].end());
    }
    bool whole = stream.size() == content.area.blocks.size() * kBlockSize;
    content.capacity = NdefCapacity(content.area.blocks.size() * kBlockSize);
    std::optional<NdefTlv> tlv;
    try {
        tlv = FindNdefTlv(stream.data(), stream.size());
    } catch (const NdefError &) {
        if (whole)
            throw;
        Malformed(fmt::format("the NDEF stream runs into block {}, which the dump does not know",
                              content.area.blocks[stream.size() / kBlockSize]));
    }
    if (!tlv) {
        if (!whole)
            Malformed(fmt::format("the NDEF stream runs into block {}, which the dump does not know",
                                  content.area.blocks[stream.size() / kBlockSize]));
        Malformed("the NDEF sectors hold no NDEF message");
    }
    content.message.assign(stream.begin() + static_cast<std::ptrdiff_t>(tlv->value),
                           stream.begin() + static_cast<std::ptrdiff_t>(tlv->value + tlv->length));
    return content;
}

std::vector<NdefRecord> DecodeNdefMessage(const std::uint8_t *bytes, std::size_t size)
{
    std::vector<NdefRecord> records;
    bool chunking = false;
    bool ended = false;
    std::size_t at = 0;
    while (at < size) {
        if (ended)
            Malformed(fmt::format("bytes follow the last record, from byte {}", at));
        std::size_t start = at;
        std::uint8_t header = bytes[at++];
        bool messageBegin = (header & 0x80) != 0, messageEnd = (header & 0x40) != 0;
        bool chunk = (header & 0x20) != 0, shortRecord = (header & 0x10) != 0, hasId = (header & 0x08) != 0;
        std::uint8_t tnf = header & 0x07;
        if (messageBegin != records.empty())
            Malformed(fmt::format("the record at byte {} {} the message-begin mark", start,
                                  records.empty() ? "lacks" : "repeats"));
        std::size_t fixed = 1 + (shortRecord ? 1 : 4) + (hasId ? 1 : 0);
        if (fixed > size - at)
            Malformed(fmt::format("the record at byte {} is cut off in its header", start));
        std::size_t typeLength = bytes[at++];
        std::size_t payloadLength = 0;
        if (shortRecord) {
            payloadLength = bytes[at++];
        } else {
            for (int i = 0; i < 4; ++i)
                payloadLength = payloadLength << 8 | bytes[at++];
        }
        std::size_t idLength = hasId ? bytes[at++] : 0;
        std::size_t left = size - at;
        if (typeLength > left || idLength > left - typeLength || payloadLength > left - typeLength - idLength)
            Malformed(fmt::format("the record at byte {} claims {} bytes of type, ID and payload, {} are left",
                                  start, static_cast<unsigned long long>(typeLength) + idLength + payloadLength,
                                  left));
        const std::uint8_t *type = bytes + at;
        const std::uint8_t *id = type + typeLength;
        const std::uint8_t *payload = id + idLength;
        at += typeLength + idLength + payloadLength;
        if (chunking) {
            if (tnf != kTnfUnchanged || typeLength != 0 || hasId)
                Malformed(
                    fmt::format("the chunk at byte {} is not a continuation (type 6, no type, no ID)", start));
            records.back().payload.insert(records.back().payload.end(), payload, payload + payloadLength);
            chunking = chunk;
        } else {
            if (tnf == kTnfUnchanged)
                Malformed(fmt::format("the record at byte {} continues a chunk that none began", start));
            NdefRecord record;
            record.tnf = tnf;
            record.type.assign(type, type + typeLength);
            record.id.assign(id, id + idLength);
            record.payload.assign(payload, payload + payloadLength);
            records.push_back(std::move(record));
            chunking = chunk;
        }
        if (messageEnd) {
            if (chunking)
                Malformed(fmt::format("the record at byte {} ends the message in the middle of a chunk", start));
            ended = true;
        }
    }
    if (size > 0 && !ended)
        Malformed(chunking ? "the message ends in the middle of a chunked record"
                           : "the message ends without a record marked last");
    return records;
}

std::vector<std::uint8_t> EncodeNdefMessage(const std::vector<NdefRecord> &records)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const NdefRecord &record = records[i];
        if (record.type.size() > 0xFF || record.id.size() > 0xFF || record.payload.size() > 0xFFFFFFFFu)
            throw std::invalid_argument("a record's type and ID are at most 255 bytes");
        bool shortRecord = record.payload.size() < 0x100;
        std::uint8_t header = static_cast<std::uint8_t>(
            (i == 0 ? 0x80 : 0) | (i + 1 == records.size() ? 0x40 : 0) | (shortRecord ? 0x10 : 0) |
            (record.id.empty() ? 0 : 0x08) | (record.tnf & 0x07));
        out.push_back(header);
        out.push_back(static_cast<std::uint8_t>(record.type.size()));
        std::size_t length = record.payload.size();
        if (shortRecord) {
            out.push_back(static_cast<std::uint8_t>(length));
        } else {
            for (int shift = 24; shift >= 0; shift -= 8)
                out.push_back(static_cast<std::uint8_t>(length >> shift & 0xFF));
        }
        if (!record.id.empty())
            out.push_back(static_cast<std::uint8_t>(record.id.size()));
        out.insert(out.end(), record.type.begin(), record.type.end());
        out.insert(out.end(), record.id.begin(), record.id.end());
        out.insert(out.end(), record.payload.begin(), record.payload.end());
    }
    return out;
}

std::optional<std::string> DecodeUriPayload(const std::vector<std::uint8_t> &payload)
{
    if (payload.empty() || payload[0] >= kUriPrefixCount || !SoundUtf8(payload, 1))
        return std::nullopt;
    return std::string(kUriPrefixes[payload[0]]) + std::string(payload.begin() + 1, payload.end());
}

std::vector<std::uint8_t> EncodeUriPayload(const std::string &uri)
{
    std::size_t best = 0;
    for (std::size_t code = 1; code < kUriPrefixCount; ++code) {
        std::size_t length = std::strlen(kUriPrefixes[code]);
        if (length > std::strlen(kUriPrefixes[best]) && uri.compare(0, length, kUriPrefixes[code]) == 0)
            best = code;
    }
    std::size_t skip = std::strlen(kUriPrefixes[best]);
    std::vector<std::uint8_t> payload;
    payload.reserve(1 + uri.size() - skip);
    payload.push_back(static_cast<std::uint8_t>(best));
    payload.insert(payload.end(), uri.begin() + static_cast<std::ptrdiff_t>(skip), uri.end());
    return payload;
}

std::optional<TextPayload> DecodeTextPayload(const std::vector<std::uint8_t> &payload)
{
    if (payload.empty())
        return std::nullopt;
    std::size_t langLength = payload[0] & 0x3F;
    if (langLength + 1 > payload.size())
        return std::nullopt;
    TextPayload text;
    text.utf16 = (payload[0] & 0x80) != 0;
    text.lang.assign(payload.begin() + 1, payload.begin() + 1 + static_cast<std::ptrdiff_t>(langLength));
    for (char c : text.lang)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            return std::nullopt;
    std::size_t at = 1 + langLength;
    if (!text.utf16) {
        if (!SoundUtf8(payload, at))
            return std::nullopt;
        text.text.assign(payload.begin() + static_cast<std::ptrdiff_t>(at), payload.end());
        return text;
    }
    if ((payload.size() - at) % 2 != 0)
        return std::nullopt;
    bool little = false;
    if (payload.size() - at >= 2 && payload[at] == 0xFF && payload[at + 1] == 0xFE) {
        little = true;
        at += 2;
    } else if (payload.size() - at >= 2 && payload[at] == 0xFE && payload[at + 1] == 0xFF) {
        at += 2;
    }
    auto unit = [&](std::size_t i) {
        return static_cast<std::uint32_t>(little ? payload[i + 1] << 8 | payload[i]
                                                 : payload[i] << 8 | payload[i + 1]);
    };
    for (; at < payload.size(); at += 2) {
        std::uint32_t point = unit(at);
        if (point >= 0xDC00 && point <= 0xDFFF)
            return std::nullopt;
        if (point >= 0xD800 && point <= 0xDBFF) {
            if (at + 3 >= payload.size())
                return std::nullopt;
            std::uint32_t low = unit(at + 2);
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
            at += 2;
        }
        PutUtf8(text.text, point);
    }
    return text;
}

std::vector<std::uint8_t> EncodeTextPayload(const TextPayload &text)
{
    if (text.lang.size() > 0x3F)
        throw std::invalid_argument("a text record's language code is at most 63 bytes");
    std::optional<std::vector<std::uint32_t>> points =
        CodePoints(reinterpret_cast<const std::uint8_t *>(text.text.data()), text.text.size());
    if (!points)
        throw std::invalid_argument("the text is not UTF-8");
    std::vector<std::uint8_t> payload;
    payload.reserve(1 + text.lang.size() + 2 * text.text.size());
    payload.push_back(static_cast<std::uint8_t>((text.utf16 ? 0x80 : 0) | text.lang.size()));
    payload.insert(payload.end(), text.lang.begin(), text.lang.end());
    if (!text.utf16) {
        payload.insert(payload.end(), text.text.begin(), text.text.end());
        return payload;
    }
    auto put = [&](std::uint32_t unit) {
        payload.push_back(static_cast<std::uint8_t>(unit >> 8));
        payload.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    };
    for (std::uint32_t point : *points) {
        if (point < 0x10000) {
            put(point);
        } else {
            put(0xD800 + ((point - 0x10000) >> 10));
            put(0xDC00 + ((point - 0x10000) & 0x3FF));
        }
    }
    return payload;
}

NdefRecord MakeUriRecord(const std::string &uri)
{
    return {kTnfWellKnown, {'U'}, {}, EncodeUriPayload(uri)};
}

NdefRecord MakeTextRecord(const TextPayload &text)
{
    return {kTnfWellKnown, {'T'}, {}, EncodeTextPayload(text)};
}

bool IsWellKnown(const NdefRecord &record, const char *type)
{
    return record.tnf == kTnfWellKnown && record.type.size() == std::strlen(type) &&
           std::equal(record.type.begin(), record.type.end(), type);
}

}  // namespace quelt::mifare
