// The stand-in USB packet library: libeasyd12.so (EASYD12.dll on Windows) with the packet write and packet
// read that quelt's USB path calls, answered by the emulator in this process. Its options come from the
// environment variable QUELT_SIM_ARGS, in the words of quelt-sim's command line; a change of that variable
// starts a new emulator at the next packet write (saving the old card first where --save asked).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "protocol/frame.h"
#include "sim/session.h"

#if defined(_WIN32)
#define EASYD12_CALL __stdcall
#define EASYD12_EXPORT /* by ordinal, through easyd12.def */
#else
#define EASYD12_CALL
#define EASYD12_EXPORT __attribute__((visibility("default")))
#endif

namespace quelt::sim {
namespace {

constexpr std::size_t kPacketSize = 64;

// A reader on USB sends its reply as the exchange reads it: a header packet with start, address and length,
// the payload in packets of 64 bytes (the last holding the rest), then the check byte alone.
void AddPackets(const ReplyPiece &piece, std::deque<std::vector<std::uint8_t>> &packets)
{
    const std::vector<std::uint8_t> &bytes = piece.bytes;
    if (!piece.isFrame) {
        packets.push_back(bytes);
        return;
    }
    packets.emplace_back(bytes.begin(), bytes.begin() + 3);
    std::size_t payloadEnd = bytes.size() - 1;
    for (std::size_t at = 3; at < payloadEnd; at += kPacketSize)
        packets.emplace_back(bytes.begin() + at, bytes.begin() + std::min(at + kPacketSize, payloadEnd));
    packets.emplace_back(bytes.end() - 1, bytes.end());
}

class PacketReader {
public:
    ~PacketReader() { SaveQuietly(); }

    void Write(const std::uint8_t *bytes, std::size_t count)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        Refresh();
        if (!parser_.InFrame()) {
            packets_.clear();  // a new request: whatever the last reply left unread is gone
            delayMs_ = 0;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (!parser_.Feed(bytes[i]) || !session_)
                continue;
            WireReply reply;
            if (!session_->Serve(parser_.frame(), reply))
                continue;
            delayMs_ = reply.delayMs;
            for (const ReplyPiece &piece : reply.pieces)
                AddPackets(piece, packets_);
        }
    }

    // Nothing more can come once the reply is read: an empty queue fails at once instead of waiting.
    int Read(std::uint8_t *buffer, std::size_t count)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        if (packets_.empty())
            return 1;
        if (delayMs_ > 0) {
            unsigned delay = delayMs_;
            delayMs_ = 0;
            hold.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            hold.lock();
            if (packets_.empty())
                return 1;
        }
        std::vector<std::uint8_t> packet = std::move(packets_.front());
        packets_.pop_front();
        std::copy_n(packet.begin(), std::min(count, packet.size()), buffer);
        return 0;
    }

private:
    void Refresh()
    {
        const char *value = std::getenv("QUELT_SIM_ARGS");
        std::string args = value ? value : "";
        if (started_ && args == args_)
            return;
        SaveQuietly();
        started_ = true;
        args_ = args;
        session_.reset();
        parser_.Reset();
        packets_.clear();
        try {
            session_ = std::make_unique<SimSession>(ParseSimArgs(args));
        } catch (const std::exception &error) {
            std::fprintf(stderr, "libeasyd12: QUELT_SIM_ARGS: %s; no reader answers\n", error.what());
        }
    }

    void SaveQuietly()
    {
        try {
            if (session_)
                session_->Save();
        } catch (const std::exception &error) {
            std::fprintf(stderr, "libeasyd12: %s\n", error.what());
        }
    }

    std::mutex mutex_;
    bool started_ = false;
    std::string args_;
    std::unique_ptr<SimSession> session_;
    RequestParser parser_;
    std::deque<std::vector<std::uint8_t>> packets_;
    unsigned delayMs_ = 0;
};

PacketReader gReader;

}  // namespace
}  // namespace quelt::sim

extern "C" {

EASYD12_EXPORT int EASYD12_CALL EASYD12_WritePacket(const unsigned char *data, unsigned int count)
{
    quelt::sim::gReader.Write(data, count);
    return 0;
}

EASYD12_EXPORT int EASYD12_CALL EASYD12_ReadPacket(unsigned char *buffer, unsigned int count)
{
    return quelt::sim::gReader.Read(buffer, count);
}

}  // extern "C"
