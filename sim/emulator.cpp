#include "sim/emulator.h"

#include "protocol/frame.h"

namespace quelt::sim {

bool RequestParser::Feed(std::uint8_t byte)
{
    if (complete_)
        Reset();
    if (frame_.empty() && byte != FRAME_STX)
        return false;
    frame_.push_back(byte);
    complete_ = frame_.size() >= 3 && frame_.size() == frame_[2] + kFrameOverhead;
    return complete_;
}

void RequestParser::Reset()
{
    frame_.clear();
    complete_ = false;
}

bool Emulator::HandleRequest(const std::vector<std::uint8_t> &frame, std::vector<std::uint8_t> &reply)
{
    reply.clear();
    if (frame.size() < kFrameOverhead || frame.size() != frame[2] + kFrameOverhead)
        return false;
    std::uint8_t address = frame[1];
    std::uint8_t length = frame[2];
    const std::uint8_t *payload = frame.data() + 3;
    if (!VerifyFrame(address, length, payload, frame[3 + length]) || address != reader_.identity().address)
        return false;
    std::vector<std::uint8_t> answer = reader_.Execute(payload, length);
    // The reply carries the address the reader has now, which a change of address has just set.
    reply.resize(answer.size() + kFrameOverhead);
    BuildFrame(FRAME_STX, reader_.identity().address, answer.data(), static_cast<std::uint8_t>(answer.size()),
               reply.data());
    return true;
}

}  // namespace quelt::sim
