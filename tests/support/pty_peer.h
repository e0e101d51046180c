// A scripted reader on the far side of a pseudo-terminal: the library under test opens the slave as a real
// serial device, the test reads its requests and writes replies byte for byte on the master.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

namespace quelt::test {

using Bytes = std::vector<std::uint8_t>;

std::string Hex(const Bytes &bytes);
Bytes Frame(std::uint8_t address, const Bytes &payload, std::uint8_t start = 0x02);

// The request with which the library brings a line back in step (on a port just opened, after a failed
// exchange), and the reader's answer to it: the unknown-command status alone.
constexpr std::uint8_t kResyncRequestCode = 0x7E;
constexpr std::uint8_t kUnknownCommandStatus = 0x07;
bool IsResyncRequest(const Bytes &frame);

class PtyPeer {
public:
    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer &) = delete;
    PtyPeer &operator=(const PtyPeer &) = delete;

    const std::string &path() const { return path_; }

    // Reads one whole request frame (start byte to check byte); empty if none came within the time. A resync
    // request on the way is answered as a reader does, unless the script takes them itself.
    Bytes readRequest(int timeoutMs = 3000);
    void setAnswersResync(bool on) { answersResync_ = on; }
    int resyncs() const { return resyncs_; }
    void write(const Bytes &bytes);
    // Closes the master: the line hangs up under the library.
    void hangUp();

    // On another thread: reads one request, then writes `reply` (nothing if empty). Yields the request.
    std::future<Bytes> answer(Bytes reply);
    // On another thread: reads one request, then writes `byte` every millisecond for `durationMs`.
    std::future<Bytes> stream(Bytes pattern, int durationMs);

private:
    Bytes readFrame(std::chrono::steady_clock::time_point deadline);

    std::atomic<bool> answersResync_{true};
    std::atomic<int> resyncs_{0};
    int master_ = -1;
    int slave_ = -1;  // kept open so the library can close and reopen the port
    std::string path_;
};

}  // namespace quelt::test
