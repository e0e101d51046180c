#include "cli/output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/card/engine.h"
#include "cli/status.h"
#include "mifare/card_layout.h"

namespace quelt::cli {

std::string Printable(const std::uint8_t *bytes, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
    return out;
}

namespace {

// The length of the UTF-8 sequence at `at`, 0 when it is not one (overlong forms and surrogates included).
std::size_t Utf8Length(const std::string &text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    const unsigned char second = byte(at + 1);
    const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (second < low || second > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}

}  // namespace

std::string TerminalText(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const std::size_t length = Utf8Length(text, at);
        // C0 controls, DEL, and the C1 controls U+0080 to U+009F (C2 80 to C2 9F), which terminals obey too.
        const bool control = (length == 1 && (byte < 0x20 || byte == 0x7F) && byte != '\n' && byte != '\t') ||
                             (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0);
        if (length == 0 || control) {
            for (std::size_t i = 0; i < (length == 0 ? 1 : length); ++i)
                out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[at + i]));
            at += length == 0 ? 1 : length;
            continue;
        }
        out.append(text, at, length);
        at += length;
    }
    return out;
}

std::string JsonText(const nlohmann::ordered_json &document, int indent)
{
    return document.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void PrintMessage(const std::string &line)
{
    fmt::print(stderr, "{}", TerminalText(line));
}

nlohmann::ordered_json CardJson(const CardInfo &card)
{
    return {{"uid", Hex(card.uid)},
            {"atqa", Hex(card.atqa.data(), card.atqa.size())},
            {"sak", fmt::format("{:02X}", card.sak)},
            {"type", CardTypeName(card.sak)}};
}

void Emit(bool json, const nlohmann::ordered_json &document, const std::string &human)
{
    if (json)
        fmt::print("{}\n", JsonText(document, 2));
    else
        fmt::print("{}", TerminalText(human));
    CheckStandardOutput();
}

void CheckStandardOutput()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        throw Failure(ExitCode::Failure, fmt::format("cannot write to standard output: {}", std::strerror(errno)));
}

std::string BlockTable(unsigned firstBlock, const std::vector<std::uint8_t> &data)
{
    std::string out;
    using namespace quelt::mifare;
    for (std::size_t offset = 0; offset + kBlockSize <= data.size(); offset += kBlockSize) {
        auto block = static_cast<unsigned>(firstBlock + offset / kBlockSize);
        const std::uint8_t *bytes = data.data() + offset;
        out += fmt::format("{:>6} {:>5}  {}  |{}|{}\n", SectorOf(block), block, SpacedHex(bytes, kBlockSize),
                           Printable(bytes, kBlockSize), IsTrailer(block) ? "  trailer" : "");
    }
    return out;
}

Progress::Progress(std::string label, unsigned total)
    : label_(std::move(label)), total_(total), enabled_(isatty(STDERR_FILENO) == 1)
{
    Update(0);
}

Progress::~Progress()
{
    // Blanks rather than an erase sequence, which not every Windows console takes.
    if (enabled_ && drawn_ > 0)
        fmt::print(stderr, "\r{}\r", std::string(drawn_, ' '));
}

void Progress::Update(unsigned done, const std::string &detail)
{
    if (!enabled_ || total_ == 0)
        return;
    constexpr unsigned kWidth = 32;
    unsigned filled = kWidth * done / total_;
    std::string line =
        fmt::format("{} [{}{}] {}/{}{}{}", label_, std::string(filled, '#'), std::string(kWidth - filled, '.'),
                    done, total_, detail.empty() ? "" : " ", detail);
    std::size_t length = line.size();
    if (length < drawn_)
        line += std::string(drawn_ - length, ' ');
    drawn_ = std::max(drawn_, length);
    fmt::print(stderr, "\r{}", line);
    std::fflush(stderr);
}

}  // namespace quelt::cli
