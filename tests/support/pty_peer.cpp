#include "tests/support/pty_peer.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "mifare/hex.h"
#include "protocol/frame.h"

namespace quelt::test {

std::string Hex(const Bytes &bytes)
{
    return mifare::SpacedHex(bytes);
}

Bytes Frame(std::uint8_t address, const Bytes &payload, std::uint8_t start)
{
    Bytes frame(payload.size() + kFrameOverhead);
    BuildFrame(start, address, payload.data(), static_cast<std::uint8_t>(payload.size()), frame.data());
    return frame;
}

PtyPeer::PtyPeer()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error("cannot open a pseudo-terminal");
    path_ = ptsname(master_);
    termios line;
    tcgetattr(master_, &line);
    cfmakeraw(&line);
    tcsetattr(master_, TCSANOW, &line);
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

PtyPeer::~PtyPeer()
{
    hangUp();
    if (slave_ >= 0)
        close(slave_);
}

void PtyPeer::hangUp()
{
    if (master_ >= 0)
        close(master_);
    master_ = -1;
}

bool IsResyncRequest(const Bytes &frame)
{
    return frame.size() == 5 && frame[0] == 0x02 && frame[2] == 1 && frame[3] == kResyncRequestCode;
}

Bytes PtyPeer::readRequest(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        Bytes frame = readFrame(deadline);
        if (!IsResyncRequest(frame) || !answersResync_)
            return frame;
        ++resyncs_;
        write(Frame(frame[1], {kUnknownCommandStatus}));
    }
}

Bytes PtyPeer::readFrame(std::chrono::steady_clock::time_point deadline)
{
    Bytes frame;
    while (frame.size() < 3 || frame.size() < frame[2] + kFrameOverhead) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p = {master_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return {};
        std::uint8_t byte;
        if (read(master_, &byte, 1) != 1)
            return {};
        frame.push_back(byte);
    }
    return frame;
}

void PtyPeer::write(const Bytes &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EAGAIN) {
            pollfd p = {master_, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (n <= 0)
            throw std::runtime_error("write to the pseudo-terminal failed");
        done += static_cast<std::size_t>(n);
    }
}

std::future<Bytes> PtyPeer::answer(Bytes reply)
{
    return std::async(std::launch::async, [this, reply] {
        Bytes request = readRequest();
        if (!request.empty() && !reply.empty())
            write(reply);
        return request;
    });
}

std::future<Bytes> PtyPeer::stream(Bytes pattern, int durationMs)
{
    return std::async(std::launch::async, [this, pattern, durationMs] {
        Bytes request = readRequest();
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(durationMs);
        while (!request.empty() && std::chrono::steady_clock::now() < end) {
            // Best effort: once the library stops reading, the pty's buffer fills and the rest is dropped.
            if (::write(master_, pattern.data(), pattern.size()) < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return request;
    });
}

}  // namespace quelt::test
