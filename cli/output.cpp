#include "cli/output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/card/card_session.h"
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
        fmt::print("{}\n", document.dump(2));
    else
        fmt::print("{}", human);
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
