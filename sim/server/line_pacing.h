// Byte timing of a real serial line: 10 bits a byte (start, 8 data, stop) at the emulated baud rate. Each
// direction keeps the time its line is busy until, so bytes never arrive or leave faster than the rate allows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quelt::sim {

class LinePacing {
public:
    using Clock = std::chrono::steady_clock;

    explicit LinePacing(std::uint32_t baud)
        : byteTime_(baud ? std::chrono::nanoseconds(10'000'000'000LL / baud) : std::chrono::nanoseconds(0))
    {
    }

    bool enabled() const { return byteTime_.count() > 0; }
    Clock::duration byteTime() const { return byteTime_; }

    // When a byte seen at `now` has fully arrived on the emulated line.
    Clock::time_point Arrival(Clock::time_point now)
    {
        receiveBusy_ = (now > receiveBusy_ ? now : receiveBusy_) + byteTime_;
        return receiveBusy_;
    }

    // When byte `index` of a reply that starts leaving at `start` has fully left.
    Clock::time_point Departure(Clock::time_point start, std::size_t index) const
    {
        return start + byteTime_ * static_cast<long long>(index + 1);
    }

private:
    std::chrono::nanoseconds byteTime_;
    Clock::time_point receiveBusy_{};
};

}  // namespace quelt::sim
