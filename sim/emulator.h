// The emulator core: request frames in, reply frames out, with the reader of reader.h behind them. It does no
// I/O; the quelt-sim program and the stand-in packet library feed it bytes and carry its replies.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/reader.h"

namespace quelt::sim {

// Cuts the byte stream from the host into request frames: a start byte, address, length, payload, check.
// Bytes before a start byte are skipped.
class RequestParser {
public:
    // Takes the next byte; true when it completes a frame, which frame() then holds until the next Feed.
    bool Feed(std::uint8_t byte);
    const std::vector<std::uint8_t> &frame() const { return frame_; }
    bool InFrame() const { return !frame_.empty() && !complete_; }
    void Reset();

private:
    std::vector<std::uint8_t> frame_;
    bool complete_ = false;
};

class Emulator {
public:
    explicit Emulator(Reader reader) : reader_(std::move(reader)) {}

    // Takes one whole request frame and builds the reply frame. False, leaving `reply` empty, when the reader
    // stays silent: the frame is for another address, or its check byte is wrong.
    bool HandleRequest(const std::vector<std::uint8_t> &frame, std::vector<std::uint8_t> &reply);

    const Reader &reader() const { return reader_; }
    Reader &reader() { return reader_; }

private:
    Reader reader_;
};

}  // namespace quelt::sim
