#include "sim/faults.h"

#include "protocol/frame.h"

namespace quelt::sim {
namespace {

constexpr unsigned kRandomNoiseBytes = 4;  // when a random noise fault strikes without --noise
constexpr unsigned kRandomDelayMs = 100;   // when a random delay strikes without --delay

// A draw in [0, 1) that is the same on every platform for the same seed, unlike the standard distributions.
double UnitDraw(std::mt19937_64 &generator)
{
    return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

}  // namespace

FaultInjector::FaultInjector(const FaultOptions &options)
    : options_(options), faultDraws_(options.seed), noiseBytes_(options.seed ^ 0x9E3779B97F4A7C15ull)
{
}

std::vector<std::uint8_t> FaultInjector::Noise(unsigned count)
{
    std::vector<std::uint8_t> bytes;
    while (bytes.size() < count) {
        auto byte = static_cast<std::uint8_t>(noiseBytes_());
        if (!IsResponseStart(byte))
            bytes.push_back(byte);
    }
    return bytes;
}

WireReply FaultInjector::Shape(std::vector<std::uint8_t> replyFrame)
{
    ++replies_;
    bool faults[static_cast<int>(Fault::Count)] = {};
    auto at = [&faults](Fault fault) -> bool & { return faults[static_cast<int>(fault)]; };
    at(Fault::Noise) = options_.noise > 0;
    at(Fault::EmptyFrame) = options_.emptyFrames;
    at(Fault::AltStart) = options_.altStart;
    at(Fault::CorruptCheck) = options_.corruptEvery > 0 && replies_ % options_.corruptEvery == 0;
    at(Fault::Drop) = options_.dropEvery > 0 && replies_ % options_.dropEvery == 0;
    at(Fault::Delay) = options_.delayMs > 0 && (options_.delayEvery == 0 || replies_ % options_.delayEvery == 0);
    if (options_.randomProbability > 0 && UnitDraw(faultDraws_) < options_.randomProbability)
        at(static_cast<Fault>(faultDraws_() % static_cast<int>(Fault::Count))) = true;

    WireReply reply;
    if (at(Fault::Drop))
        return reply;
    if (at(Fault::Delay))
        reply.delayMs = options_.delayMs > 0 ? options_.delayMs : kRandomDelayMs;
    if (at(Fault::Noise))
        reply.pieces.push_back({false, Noise(options_.noise > 0 ? options_.noise : kRandomNoiseBytes)});
    if (at(Fault::EmptyFrame)) {
        std::vector<std::uint8_t> empty(kFrameOverhead);
        BuildFrame(FRAME_STX, replyFrame[1], nullptr, 0, empty.data());
        reply.pieces.push_back({true, empty});
    }
    if (at(Fault::AltStart))
        replyFrame[0] = RESPONSE_STX_ALT;
    if (at(Fault::CorruptCheck))
        replyFrame.back() ^= 0x01;
    reply.pieces.push_back({true, std::move(replyFrame)});
    return reply;
}

std::vector<std::uint8_t> SerialBytes(const WireReply &reply)
{
    std::vector<std::uint8_t> bytes;
    for (const ReplyPiece &piece : reply.pieces)
        bytes.insert(bytes.end(), piece.bytes.begin(), piece.bytes.end());
    return bytes;
}

}  // namespace quelt::sim
