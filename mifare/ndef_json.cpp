// NDEF records as the JSON every front end shows and takes (docs/ndef.md): the records a reader knows by their
// fields, any other as its bytes in base64, so that a message decoded and encoded again keeps every byte.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "mifare/ndef.h"

namespace quelt::mifare {
namespace {

using nlohmann::json;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const std::vector<std::uint8_t> &bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        std::uint32_t group = static_cast<std::uint32_t>(bytes[at]) << 16;
        if (at + 1 < bytes.size())
            group |= static_cast<std::uint32_t>(bytes[at + 1]) << 8;
        if (at + 2 < bytes.size())
            group |= bytes[at + 2];
        out += kBase64[group >> 18 & 63];
        out += kBase64[group >> 12 & 63];
        out += at + 1 < bytes.size() ? kBase64[group >> 6 & 63] : '=';
        out += at + 2 < bytes.size() ? kBase64[group & 63] : '=';
    }
    return out;
}

// Standard base64, the padding optional; throws std::invalid_argument naming `field` for anything else.
std::vector<std::uint8_t> FromBase64(const std::string &text, const char *field)
{
    std::vector<std::uint8_t> out;
    std::uint32_t group = 0;
    unsigned bits = 0;
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '=' && text.size() - end < 2)
        --end;
    for (std::size_t i = 0; i < end; ++i) {
        const char *place = std::char_traits<char>::find(kBase64, 64, text[i]);
        if (place == nullptr)
            throw std::invalid_argument(fmt::format("{} is not base64 (character {})", field, i + 1));
        group = group << 6 | static_cast<std::uint32_t>(place - kBase64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(group >> bits & 0xFF));
        }
    }
    if (bits >= 6 || (group & ((1u << bits) - 1)) != 0 || (end != text.size() && text.size() % 4 != 0))
        throw std::invalid_argument(fmt::format("{} is not base64 (its end)", field));
    return out;
}

// Printable ASCII, as a MIME type or an external type's name is.
std::optional<std::string> AsciiName(const std::vector<std::uint8_t> &bytes)
{
    for (std::uint8_t byte : bytes)
        if (byte < 0x20 || byte > 0x7E)
            return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

json Raw(const NdefRecord &record)
{
    return {{"type", "raw"},
            {"tnf", record.tnf},
            {"record_type_base64", Base64(record.type)},
            {"id_base64", Base64(record.id)},
            {"payload_base64", Base64(record.payload)}};
}

json RecordJson(const NdefRecord &record, unsigned depth);

json RecordsJson(const std::vector<NdefRecord> &records, unsigned depth)
{
    json out = json::array();
    for (const NdefRecord &record : records)
        out.push_back(RecordJson(record, depth));
    return out;
}

json TextJson(const TextPayload &text)
{
    return {
        {"type", "text"}, {"text", text.text}, {"lang", text.lang}, {"encoding", text.utf16 ? "utf-16" : "utf-8"}};
}

// The record by its fields where it is one of those known and sound, else raw; no ID field.
json KnownRecordJson(const NdefRecord &record, unsigned depth)
{
    switch (record.tnf) {
    case kTnfEmpty:
        if (record.type.empty() && record.payload.empty())
            return {{"type", "empty"}};
        break;
    case kTnfWellKnown:
        if (IsWellKnown(record, "U")) {
            if (std::optional<std::string> uri = DecodeUriPayload(record.payload))
                return {{"type", "uri"}, {"uri", *uri}};
        } else if (IsWellKnown(record, "T")) {
            if (std::optional<TextPayload> text = DecodeTextPayload(record.payload))
                return TextJson(*text);
        } else if (IsWellKnown(record, "Sp") && depth < kMaxPosterDepth) {
            std::vector<NdefRecord> inner;
            try {
                inner = DecodeNdefMessage(record.payload.data(), record.payload.size());
            } catch (const NdefError &) {
                break;
            }
            json poster = {{"type", "smart_poster"}};
            for (const NdefRecord &part : inner) {
                if (IsWellKnown(part, "U") && !poster.contains("uri")) {
                    if (std::optional<std::string> uri = DecodeUriPayload(part.payload))
                        poster["uri"] = *uri;
                } else if (IsWellKnown(part, "T") && !poster.contains("title")) {
                    if (std::optional<TextPayload> text = DecodeTextPayload(part.payload)) {
                        poster["title"] = text->text;
                        poster["lang"] = text->lang;
                    }
                }
            }
            poster["records"] = RecordsJson(inner, depth + 1);
            return poster;
        }
        break;
    case kTnfMedia:
        if (std::optional<std::string> mime = AsciiName(record.type); mime && !mime->empty())
            return {{"type", "mime"}, {"mime", *mime}, {"data_base64", Base64(record.payload)}};
        break;
    case kTnfAbsoluteUri:
        if (std::optional<std::string> uri = AsciiName(record.type); uri && !uri->empty())
            return {{"type", "absolute_uri"}, {"uri", *uri}, {"data_base64", Base64(record.payload)}};
        break;
    case kTnfExternal:
        if (std::optional<std::string> name = AsciiName(record.type); name && !name->empty())
            return {{"type", "external"}, {"domain_type", *name}, {"data_base64", Base64(record.payload)}};
        break;
    default:
        break;
    }
    return Raw(record);
}

json RecordJson(const NdefRecord &record, unsigned depth)
{
    json out = KnownRecordJson(record, depth);
    if (!record.id.empty() || out["type"] == "raw")
        out["id_base64"] = Base64(record.id);
    return out;
}

// ---- From JSON ----

const json &Field(const json &record, const char *name, json::value_t kind, const char *what)
{
    auto found = record.find(name);
    if (found == record.end())
        throw std::invalid_argument(
            fmt::format("a {} record needs \"{}\"", record["type"].get<std::string>(), name));
    if (found->type() != kind)
        throw std::invalid_argument(
            fmt::format("\"{}\" of a {} record is {}", name, record["type"].get<std::string>(), what));
    return *found;
}

std::string Text(const json &record, const char *name, const std::optional<std::string> &fallback = {})
{
    if (fallback && !record.contains(name))
        return *fallback;
    return Field(record, name, json::value_t::string, "a string").get<std::string>();
}

std::vector<std::uint8_t> Bytes(const json &record, const char *name)
{
    if (!record.contains(name))
        return {};
    return FromBase64(Text(record, name), name);
}

std::vector<std::uint8_t> AsBytes(const std::string &text)
{
    return {text.begin(), text.end()};
}

std::vector<NdefRecord> RecordsOf(const json &records, unsigned depth);

NdefRecord RecordOf(const json &record, unsigned depth)
{
    if (!record.is_object())
        throw std::invalid_argument("a record is a JSON object");
    auto kind = record.find("type");
    if (kind == record.end() || !kind->is_string())
        throw std::invalid_argument("a record needs \"type\", a string");
    std::string type = kind->get<std::string>();
    NdefRecord out;
    if (type == "uri") {
        out = MakeUriRecord(Text(record, "uri"));
    } else if (type == "text") {
        std::string encoding = Text(record, "encoding", std::string("utf-8"));
        if (encoding != "utf-8" && encoding != "utf-16")
            throw std::invalid_argument("\"encoding\" of a text record is \"utf-8\" or \"utf-16\"");
        out =
            MakeTextRecord({Text(record, "text"), Text(record, "lang", std::string("en")), encoding == "utf-16"});
    } else if (type == "smart_poster") {
        if (depth >= kMaxPosterDepth)
            throw std::invalid_argument(fmt::format("smart posters nest at most {} deep", kMaxPosterDepth));
        std::vector<NdefRecord> inner;
        if (record.contains("records")) {
            inner = RecordsOf(Field(record, "records", json::value_t::array, "an array"), depth + 1);
        } else {
            inner.push_back(MakeUriRecord(Text(record, "uri")));
            if (record.contains("title"))
                inner.push_back(
                    MakeTextRecord({Text(record, "title"), Text(record, "lang", std::string("en")), false}));
        }
        out = {kTnfWellKnown, {'S', 'p'}, {}, EncodeNdefMessage(inner)};
    } else if (type == "mime") {
        std::string mime = Text(record, "mime");
        if (mime.empty() || !AsciiName(AsBytes(mime)))
            throw std::invalid_argument("\"mime\" of a mime record is a media type in printable ASCII");
        out = {kTnfMedia, AsBytes(mime), {}, Bytes(record, "data_base64")};
    } else if (type == "absolute_uri") {
        std::string uri = Text(record, "uri");
        if (uri.empty() || !AsciiName(AsBytes(uri)))
            throw std::invalid_argument("\"uri\" of an absolute_uri record is printable ASCII");
        out = {kTnfAbsoluteUri, AsBytes(uri), {}, Bytes(record, "data_base64")};
    } else if (type == "external") {
        std::string name = Text(record, "domain_type");
        if (name.empty() || !AsciiName(AsBytes(name)))
            throw std::invalid_argument("\"domain_type\" of an external record is printable ASCII (domain:type)");
        out = {kTnfExternal, AsBytes(name), {}, Bytes(record, "data_base64")};
    } else if (type == "empty") {
        out = {kTnfEmpty, {}, {}, {}};
    } else if (type == "raw") {
        const json &tnf = Field(record, "tnf", json::value_t::number_unsigned, "a number from 0 to 7");
        if (tnf.get<unsigned long long>() > 7)
            throw std::invalid_argument("\"tnf\" of a raw record is a number from 0 to 7");
        out = {static_cast<std::uint8_t>(tnf.get<unsigned>()),
               Bytes(record, "record_type_base64"),
               {},
               Bytes(record, "payload_base64")};
    } else {
        throw std::invalid_argument(fmt::format("no record is of type \"{}\" (uri, text, smart_poster, mime, "
                                                "absolute_uri, external, empty, raw)",
                                                type));
    }
    out.id = Bytes(record, "id_base64");
    if (out.type.size() > 0xFF || out.id.size() > 0xFF)
        throw std::invalid_argument("a record's type and ID are at most 255 bytes");
    return out;
}

std::vector<NdefRecord> RecordsOf(const json &records, unsigned depth)
{
    std::vector<NdefRecord> out;
    if (records.is_object()) {
        out.push_back(RecordOf(records, depth));
        return out;
    }
    if (!records.is_array())
        throw std::invalid_argument("NDEF records are a JSON array of record objects, or one record object");
    for (const json &record : records)
        out.push_back(RecordOf(record, depth));
    return out;
}

}  // namespace

std::string NdefMessageToJson(const std::uint8_t *bytes, std::size_t size)
{
    return RecordsJson(DecodeNdefMessage(bytes, size), 0).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<std::uint8_t> NdefMessageFromJson(const std::string &text)
{
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded())
        throw std::invalid_argument("the records are not JSON");
    return EncodeNdefMessage(RecordsOf(parsed, 0));
}

}  // namespace quelt::mifare
