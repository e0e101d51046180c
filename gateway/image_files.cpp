/*
 * Converts card images between the JSON dump format and the bytes of dump files, with Base64 for
 * carrying those bytes in JSON. Both directions pass through a parsed CardImage, so what comes out
 * has been through the parser first. The engine's FileError becomes InvalidParams on the way,
 * keeping its text.
 */
#include "image_files.h"

#include <openssl/evp.h>

#include "gateway/reader.h"
#include "gateway/rpc_error.h"
#include "mifare/hex.h"

namespace quelt::gateway {

using json = nlohmann::json;
using namespace quelt::mifare;

namespace {

const char *FormatName(DumpFormat format)
{
    switch (format) {
    case DumpFormat::Binary:
        return "bin";
    case DumpFormat::Eml:
        return "eml";
    case DumpFormat::Json:
        return "json";
    case DumpFormat::Mct:
        return "mct";
    case DumpFormat::Flipper:
        return "nfc";
    }
    return "json";
}

}  // namespace

std::optional<DumpFormat> DumpFormatNamed(const std::string &name)
{
    // A dot let through would make "x.json" into "card.x.json", which ends in a known extension
    // although the name itself is none.
    if (name.empty() || name.find_first_of("./\\") != std::string::npos)
        return std::nullopt;
    try {
        return DumpFormatOf("card." + name);
    } catch (const FileError &) {
        return std::nullopt;
    }
}

json SaveImage(const json &image, DumpFormat format, const std::string &extension)
{
    CardImage card;
    try {
        card = ParseDump(DumpFormat::Json, image.dump(), "the image");
    } catch (const FileError &error) {
        throw InvalidParams(error.what());
    }
    // The extension is the caller's, as FormatName has one name per format and never gives "mfd".
    const std::string name = "card-" + Hex(card.uid) + "." + extension;
    std::string content;
    try {
        CheckDumpHolds(format, card, name);
        content = FormatDump(format, card, "quelt-gateway");
    } catch (const FileError &error) {
        throw InvalidParams(error.what());
    }
    return {{"data", EncodeBase64(content)}, {"name", name}, {"bytes", content.size()}};
}

json LoadImage(const std::string &bytes, DumpFormat format, const std::string &name)
{
    // The tool's bound on a file it reads, in its words.
    if (bytes.size() > kMaxCardFileBytes)
        throw InvalidParams(name + ": larger than " + std::to_string(kMaxCardFileBytes) +
                            " bytes, more than a dump holds");
    std::vector<std::string> notes;
    CardImage card;
    try {
        card = ParseDump(format, bytes, name, nullptr, &notes);
    } catch (const FileError &error) {
        throw InvalidParams(error.what());
    }
    CardId id;
    id.atqa = card.atqa;
    id.uid = card.uid;
    id.sak = card.sak;
    // Parsed back from text so that the image sits in the answer as an object, not as a string
    // holding JSON.
    return {{"image", json::parse(FormatDump(DumpFormat::Json, card, "quelt-gateway"))},
            {"card", CardJson(id)},
            {"format", FormatName(format)},
            {"notes", notes}};
}

std::optional<std::string> DecodeBase64(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    // Leaves out at most two closing signs, so "A===" fails at its second character. White space
    // is refused here because EVP_DecodeBlock would trim it at the ends.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        char c = text[i];
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!letter && c != '+' && c != '/')
            return std::nullopt;
    }
    std::string bytes(text.size() / 4 * 3, '\0');
    if (text.empty())
        return bytes;
    int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char *>(bytes.data()),
                        reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (length < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes: "TWE=" decodes to 3, and taking off its one
    // padding sign leaves the 2 bytes of "Ma".
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

std::string EncodeBase64(std::string_view bytes)
{
    // Four characters for each group of three bytes begun, and one for the NUL that
    // EVP_EncodeBlock appends: 4 bytes need 8 + 1. The resize below drops the NUL.
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()),
                        reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

}  // namespace quelt::gateway
