// Card images as dump files, for clients that keep them (the page's "Save as" and "Write a dump file"): an image
// in the JSON dump format turned into the bytes of a file of any format the tool knows, and such a file's bytes
// parsed back, with the engine's checks and words. No reader takes part: each runs at once, bounded by the size
// of a dump file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mifare/dump.h"

namespace quelt::gateway {

// "json", "nfc", "mct", "bin", "mfd" or "eml": a format by its extension without the dot; nullopt for another.
std::optional<mifare::DumpFormat> DumpFormatNamed(const std::string &name);

// {"data": base64, "name": a file name to suggest, "bytes": n}: `image` (the JSON dump format, as card.dump
// answers it) in `format`. Throws InvalidParams for an image that is none, or one the format cannot hold (bytes
// not known that .bin, .mfd and .eml cannot mark), as the tool refuses to save it.
nlohmann::json SaveImage(const nlohmann::json &image, mifare::DumpFormat format, const std::string &extension);

// {"image": the JSON dump format, "card": {"uid", "atqa", "sak", "type"}, "format", "notes": [...]}: the file's
// bytes in `format`, `name` naming it in messages. Throws InvalidParams for a file larger than a dump file may
// be (mifare::kMaxCardFileBytes) or one the engine cannot parse, in the tool's words.
nlohmann::json LoadImage(const std::string &bytes, mifare::DumpFormat format, const std::string &name);

// Base64 (RFC 4648 section 4, with its padding); nullopt for text that is not, white space included.
std::optional<std::string> DecodeBase64(std::string_view text);
std::string EncodeBase64(std::string_view bytes);

}  // namespace quelt::gateway
