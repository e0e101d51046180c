#include "sim/server/pty_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "mifare/hex.h"
#include "sim/emulator.h"
#include "sim/server/line_pacing.h"
#include "sim/server/uart_sampling.h"

namespace quelt::sim {
namespace {

using Clock = LinePacing::Clock;

constexpr auto kStaleFrame = std::chrono::milliseconds(1000);  // a partial request older than this is dropped
constexpr auto kStuckLine = std::chrono::milliseconds(1000);   // a host that has read nothing for this long

// Messages on the control pipe.
constexpr char kStop = 1;
constexpr char kCardOut = 2;
constexpr char kCardIn = 3;

[[noreturn]] void Fail(const std::string &what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// The wait until a deadline, to the nanosecond: whole milliseconds would put up to a millisecond of slack on
// every paced byte wait, more than a byte takes at 9600 baud.
timespec TimeUntil(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() < 0)
        left = std::chrono::nanoseconds(0);
    return {static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
}

// One connection's worth of serving: every wait is for the master, a deadline, or the control pipe.
class Serving {
public:
    Serving(SimSession &session, PtyLine &line, int controlFd)
        : session_(session), line_(line), controlFd_(controlFd), pacing_(session.options().baud)
    {
    }

    void Run()
    {
#if defined(__linux__)
        // Paced waits are a byte long (86 us at 115200 baud); the default 50 us of timer slack would stretch
        // each of them by more than half a byte.
        if (pacing_.enabled())
            prctl(PR_SET_TIMERSLACK, 1UL);
#endif
        std::uint8_t bytes[4096];
        for (;;) {
            // A request cut short (the host closed the port mid-frame) must not swallow the next one.
            int ready = Wait(POLLIN, lastByte_ + kStaleFrame, !parser_.InFrame());
            if (ready < 0)
                return;
            if (ready == 0) {
                parser_.Reset();
                continue;
            }
            ssize_t count = read(line_.master(), bytes, sizeof bytes);
            if (count < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (count < 0)
                Fail("read from " + line_.devicePath());
            lastByte_ = Clock::now();
            if (!Hear(bytes, static_cast<std::size_t>(count)))
                return;
        }
    }

private:
    // The bytes as the reader's UART hears them: at the rate --baud gives the line, when the host set another
    // one, only garbage, and a frame with a byte of it is never answered (a real reader would find nearly all
    // such frames broken; here none gets through). Without --baud the line has no rate and hears everything.
    bool Hear(const std::uint8_t *bytes, std::size_t count)
    {
        const std::uint32_t lineBaud = session_.options().baud;
        const std::uint32_t hostBaud = lineBaud != 0 ? line_.hostBaud() : 0;
        std::vector<std::uint8_t> sampled;
        bool damaged = false;
        if (hostBaud != 0 && hostBaud != lineBaud) {
            sampled = SampleAtRate(bytes, count, hostBaud, lineBaud);
            // Rates a few percent apart are near enough: the UART reads the bytes that were sent.
            damaged = !std::equal(sampled.begin(), sampled.end(), bytes, bytes + count);
            if (damaged && session_.options().log)
                std::fprintf(stderr, "> %s (sent at %u baud to a line at %u: heard %s)\n",
                             mifare::SpacedHex(bytes, count).c_str(), hostBaud, lineBaud,
                             sampled.empty() ? "nothing" : mifare::SpacedHex(sampled).c_str());
            if (damaged) {
                bytes = sampled.data();
                count = sampled.size();
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            Clock::time_point arrival = pacing_.enabled() ? pacing_.Arrival(lastByte_) : lastByte_;
            if (!parser_.InFrame())
                frameDamaged_ = false;
            bool complete = parser_.Feed(bytes[i]);
            frameDamaged_ = frameDamaged_ || damaged;
            if (complete && !frameDamaged_ && !Answer(arrival))
                return false;
        }
        return true;
    }

    // The master's revents (0 at the deadline), or -1 once a stop is requested. Moves the card as the control
    // pipe asks on the way.
    int Wait(short events, Clock::time_point deadline, bool forever = false)
    {
        for (;;) {
            if (stopped_)
                return -1;
            pollfd fds[2] = {{controlFd_, POLLIN, 0}, {line_.master(), events, 0}};
            timespec timeout = TimeUntil(deadline);
            int ready = ppoll(fds, events ? 2 : 1, forever ? nullptr : &timeout, nullptr);
            if (ready < 0 && errno != EINTR)
                Fail("poll");
            // A signal that came with the bytes has posted its message by now, though ppoll may have reported
            // only the master: it is taken before the bytes are served.
            TakeMessages();
            if (ready < 0 || stopped_)
                continue;
            if (fds[1].revents != 0)
                return fds[1].revents;
            if (Clock::now() >= deadline)
                return 0;
        }
    }

    void TakeMessages()
    {
        char messages[64];
        ssize_t count;
        while ((count = read(controlFd_, messages, sizeof messages)) > 0) {
            for (ssize_t i = 0; i < count; ++i) {
                if (messages[i] == kStop)
                    stopped_ = true;
                else if (!stopped_)
                    session_.SetCardInField(messages[i] == kCardIn);
            }
        }
    }

    bool Answer(Clock::time_point arrival)
    {
        if (pacing_.enabled() && Wait(0, arrival) < 0)
            return false;
        WireReply reply;
        if (!session_.Serve(parser_.frame(), reply) || reply.pieces.empty())
            return true;
        if (reply.delayMs > 0 && Wait(0, Clock::now() + std::chrono::milliseconds(reply.delayMs)) < 0)
            return false;
        return Send(SerialBytes(reply));
    }

    bool Send(const std::vector<std::uint8_t> &bytes)
    {
        Clock::time_point start = Clock::now();
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            std::size_t due = bytes.size();
            if (pacing_.enabled()) {
                if (Wait(0, pacing_.Departure(start, sent)) < 0)
                    return false;
                Clock::time_point now = Clock::now();
                due = sent + 1;
                while (due < bytes.size() && pacing_.Departure(start, due) <= now)
                    ++due;
            }
            ssize_t count = write(line_.master(), bytes.data() + sent, due - sent);
            if (count >= 0) {
                sent += static_cast<std::size_t>(count);
                continue;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                Fail("write to " + line_.devicePath());
            int ready = Wait(POLLOUT, Clock::now() + kStuckLine);
            if (ready < 0)
                return false;
            if (ready == 0)
                line_.DiscardUnread();  // a real line would have lost those bytes too
        }
        return true;
    }

    SimSession &session_;
    PtyLine &line_;
    int controlFd_;
    bool stopped_ = false;
    LinePacing pacing_;
    RequestParser parser_;
    bool frameDamaged_ = false;  // the frame under way holds a byte heard at the wrong rate
    Clock::time_point lastByte_{};
};

}  // namespace

PtyServer::DeviceLink::DeviceLink(const std::string &path, const std::string &target)
    : path_(path), target_(target)
{
    if (path_.empty())
        return;
    struct stat existing;
    if (lstat(path_.c_str(), &existing) == 0) {
        if (!S_ISLNK(existing.st_mode))
            throw std::runtime_error(path_ + ": exists and is not a symlink; not replaced");
        unlink(path_.c_str());
    }
    if (symlink(target_.c_str(), path_.c_str()) != 0)
        Fail("symlink " + path_);
}

// Removed only while it still points to this emulator's device: a later emulator may have taken the name.
PtyServer::DeviceLink::~DeviceLink()
{
    if (path_.empty())
        return;
    char pointsTo[4096];
    ssize_t size = readlink(path_.c_str(), pointsTo, sizeof pointsTo);
    if (size >= 0 && std::string(pointsTo, static_cast<std::size_t>(size)) == target_)
        unlink(path_.c_str());
}

PtyServer::PtyServer(const SimOptions &options)
    : session_(options), line_(), link_(options.linkPath, line_.devicePath())
{
    if (pipe2(controlPipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        Fail("pipe");
}

PtyServer::~PtyServer()
{
    try {
        stop();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "quelt-sim: %s\n", error.what());
    }
    close(controlPipe_[0]);
    close(controlPipe_[1]);
}

void PtyServer::Run()
{
    Serving(session_, line_, controlPipe_[0]).Run();
    if (session_.options().counts)
        std::fprintf(stderr, "quelt-sim: %s\n", session_.CountsReport().c_str());
    session_.Save();
}

void PtyServer::Post(char message)
{
    int saved = errno;
    (void)!write(controlPipe_[1], &message, 1);
    errno = saved;
}

void PtyServer::RequestStop()
{
    Post(kStop);
}

void PtyServer::RequestCardOut()
{
    Post(kCardOut);
}

void PtyServer::RequestCardIn()
{
    Post(kCardIn);
}

void PtyServer::start()
{
    if (thread_.joinable())
        return;
    failure_ = nullptr;
    thread_ = std::thread([this] {
        try {
            Run();
        } catch (...) {
            failure_ = std::current_exception();
        }
    });
}

void PtyServer::stop()
{
    if (!thread_.joinable())
        return;
    RequestStop();
    thread_.join();
    char drained[16];
    while (read(controlPipe_[0], drained, sizeof drained) > 0) {
    }
    if (std::exception_ptr failure = std::exchange(failure_, nullptr))
        std::rethrow_exception(failure);
}

}  // namespace quelt::sim
