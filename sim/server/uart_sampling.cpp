#include "sim/server/uart_sampling.h"

namespace quelt::sim {
namespace {

constexpr std::int64_t kSamplesPerBit = 16;
constexpr int kBitsPerByte = 10;  // start, 8 data bits, stop

// The line as the sender drives it, in ticks of 1 / (16 x sender x receiver) s, so that the sender's bit
// edges and the receiver's samples all fall on whole ticks: a sender bit lasts 16 x receiver ticks, the time
// between two samples sender ticks.
class SentLine {
public:
    SentLine(const std::uint8_t *bytes, std::size_t count, std::uint32_t senderBaud, std::uint32_t receiverBaud)
        : senderBit_(kSamplesPerBit * receiverBaud), sample_(senderBaud)
    {
        for (std::size_t i = 0; i < count; ++i) {
            bits_.push_back(0);
            for (int bit = 0; bit < 8; ++bit)
                bits_.push_back((bytes[i] >> bit) & 1);
            bits_.push_back(1);
        }
    }

    std::int64_t sample() const { return sample_; }
    std::int64_t end() const { return static_cast<std::int64_t>(bits_.size()) * senderBit_; }

    int Level(std::int64_t tick) const
    {
        std::int64_t bit = tick / senderBit_;
        return bit < static_cast<std::int64_t>(bits_.size()) ? bits_[static_cast<std::size_t>(bit)] : 1;
    }

    // The first sample at or after `tick` that reads `level`; for a low level, end() when none comes before
    // the line falls idle.
    std::int64_t NextSample(std::int64_t tick, int level) const
    {
        std::int64_t at = SampleAtOrAfter(tick);
        while (at < end() && Level(at) != level) {
            // On to the first sample in the next sender bit at that level (a bit shorter than the time between
            // two samples may be passed over, as a real UART passes over it).
            std::size_t bit = static_cast<std::size_t>(at / senderBit_) + 1;
            while (bit < bits_.size() && bits_[bit] != level)
                ++bit;
            at = SampleAtOrAfter(static_cast<std::int64_t>(bit) * senderBit_);
        }
        return at < end() || level == 1 ? at : end();
    }

private:
    std::int64_t SampleAtOrAfter(std::int64_t tick) const { return (tick + sample_ - 1) / sample_ * sample_; }

    std::vector<std::uint8_t> bits_;
    std::int64_t senderBit_;
    std::int64_t sample_;
};

}  // namespace

std::vector<std::uint8_t> SampleAtRate(const std::uint8_t *bytes, std::size_t count, std::uint32_t senderBaud,
                                       std::uint32_t receiverBaud)
{
    std::vector<std::uint8_t> heard;
    if (senderBaud == 0 || receiverBaud == 0)
        return heard;
    SentLine line(bytes, count, senderBaud, receiverBaud);
    const std::int64_t receiverBit = kSamplesPerBit * line.sample();
    auto middleOfBit = [&](std::int64_t start, int bit) { return start + bit * receiverBit + receiverBit / 2; };
    std::int64_t tick = 0;
    for (;;) {
        std::int64_t start = line.NextSample(tick, 0);
        if (start >= line.end())
            return heard;
        if (line.Level(middleOfBit(start, 0)) != 0) {  // a glitch, not a start bit
            tick = start + line.sample();
            continue;
        }
        std::uint8_t value = 0;
        for (int bit = 0; bit < 8; ++bit)
            value = static_cast<std::uint8_t>(value | line.Level(middleOfBit(start, 1 + bit)) << bit);
        std::int64_t stop = middleOfBit(start, kBitsPerByte - 1);
        if (line.Level(stop) == 1) {
            heard.push_back(value);
            tick = stop;
        } else {
            tick = line.NextSample(stop, 1);  // a framing error: the UART waits for the line to go idle
        }
    }
}

}  // namespace quelt::sim
