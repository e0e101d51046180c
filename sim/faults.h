// Faults injected into replies, so that callers can see how they fare on a bad line: noise before the start,
// a zero-length frame, the alternative start byte, a corrupted check byte, a lost reply, a late reply.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace quelt::sim {

struct FaultOptions {
    unsigned noise = 0;            // noise bytes (never a start byte) before each reply
    unsigned corruptEvery = 0;     // flip a bit of the check byte of every Nth reply; 0 for never
    unsigned dropEvery = 0;        // no reply to every Nth request; 0 for never
    bool emptyFrames = false;      // a zero-length frame before each reply
    bool altStart = false;         // replies start with 0xA2
    unsigned delayMs = 0;          // before each reply
    unsigned delayEvery = 0;       // with delayMs: only before every Nth reply; 0 for every one
    double randomProbability = 0;  // each reply gets one fault drawn at random with this probability
    std::uint64_t seed = 1;
};

// What goes back on the line for one request, in order: noise and frames, each kept apart so that the USB
// path can packet them as a reader would. No pieces: the reply is lost.
struct ReplyPiece {
    bool isFrame;
    std::vector<std::uint8_t> bytes;
};
struct WireReply {
    unsigned delayMs = 0;
    std::vector<ReplyPiece> pieces;
};

class FaultInjector {
public:
    explicit FaultInjector(const FaultOptions &options);

    // Shapes the reply frame to one request (the request is carried out whatever happens to its reply).
    WireReply Shape(std::vector<std::uint8_t> replyFrame);

private:
    enum class Fault { Noise, EmptyFrame, AltStart, CorruptCheck, Drop, Delay, Count };

    std::vector<std::uint8_t> Noise(unsigned count);

    FaultOptions options_;
    std::mt19937_64 faultDraws_;
    std::mt19937_64 noiseBytes_;
    std::uint64_t replies_ = 0;
};

// The bytes of a shaped reply as they travel on a serial line.
std::vector<std::uint8_t> SerialBytes(const WireReply &reply);

}  // namespace quelt::sim
