// quelt-soak: many exchanges against quelt-sim with seeded random faults (noise before the reply, a zero-length
// frame, the 0xA2 start, a corrupted check byte, a dropped reply, a late reply). The same seed drives a copy
// of the emulator's fault injector here, so every exchange's fault, and the status it calls for, is known in
// advance. Checked for every call: the status; the time it takes (the receive time-out plus a margin at most, and
// after a failed call up to twice the time-out more, for the line to be brought back in step);
// that nothing is written out on an error and exactly the card's bytes on success; and that no file
// descriptor leaks.
//   quelt-soak [--exchanges N] [--seed S] [--probability P] [--timeout MS] [--margin MS]
// Prints a JSON summary; exits 1 on any failed check.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <string>
#include <vector>

#include "bench/child_process.h"
#include "protocol/frame.h"
#include "quelt.h"
#include "sim/faults.h"
#include "sim/sim_options.h"
#include "version/program_version.h"

using quelt::bench::ChildProcess;
using Clock = std::chrono::steady_clock;

namespace {

struct Settings {
    long exchanges = 100000;
    unsigned long long seed = 1;
    double probability = 0.2;
    // The emulator's random delay is 100 ms: the time-out must be more than twice that, so that no late reply
    // can still be on its way when the next request goes out.
    unsigned timeoutMs = 250;
    unsigned marginMs = 25;
};

enum class Expect { Reply, BadCheck, Lost };

const char *Name(Expect e)
{
    return e == Expect::Reply ? "reply" : e == Expect::BadCheck ? "bad check" : "lost";
}

int OpenDescriptors()
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            ++count;
        closedir(dir);
    }
    return count;
}

class Soak {
public:
    explicit Soak(const Settings &s) : settings_(s) {}

    int run()
    {
        const std::vector<std::string> faults = {"--random-faults", std::to_string(settings_.probability),
                                                 "--seed", std::to_string(settings_.seed)};
        std::vector<std::string> argv = {QUELT_SIM, "--uid", "C0FFEE01"};
        argv.insert(argv.end(), faults.begin(), faults.end());
        // The emulator's own fault injector, fed the same options: it draws the same faults in the same order.
        quelt::sim::FaultInjector predictor(quelt::sim::ParseOptions(faults).faults);
        predictor_ = &predictor;

        const int descriptorsBefore = OpenDescriptors();
        {
            ChildProcess sim(argv);
            const std::string port = sim.readLine();
            if (port.empty())
                return Fail("quelt-sim did not start");
            const int descriptorsWithSim = OpenDescriptors();
            if (MF_InitComm(port.c_str(), 115200) != STATUS_OK ||
                MF_SetRecvTimeout(settings_.timeoutMs) != STATUS_OK)
                return Fail("cannot open " + port);
            const int descriptorsOpen = OpenDescriptors();

            setUp();
            for (long i = 0; i < settings_.exchanges; ++i) {
                exchange(i % 3);
                if (i % 1000 == 999 && OpenDescriptors() != descriptorsOpen)
                    Fail("descriptor count changed by exchange " + std::to_string(i + 1));
            }
            MF_ExitComm();
            if (OpenDescriptors() != descriptorsWithSim)
                Fail("MF_ExitComm left a descriptor open");
        }
        if (OpenDescriptors() != descriptorsBefore)
            Fail("descriptors left after the emulator ended");

        std::printf("{\"exchanges\": %ld, \"seed\": %llu, \"probability\": %g, \"timeout_ms\": %u, "
                    "\"margin_ms\": %u, \"failures\": %ld",
                    exchanges_, settings_.seed, settings_.probability, settings_.timeoutMs, settings_.marginMs,
                    failures_);
        for (const auto &[kind, count] : kinds_)
            std::printf(", \"%s\": %ld, \"%s max_ms\": %.1f", kind.c_str(), count, kind.c_str(), slowest_[kind]);
        std::printf("}\n");
        return failures_ == 0 ? 0 : 1;
    }

private:
    // The fault the emulator gives its next reply, as the status it calls for, and a name for the summary.
    Expect predict(std::string &kind)
    {
        std::vector<std::uint8_t> frame(5);
        const std::uint8_t status = 0;
        quelt::BuildFrame(quelt::FRAME_STX, 0, &status, 1, frame.data());
        quelt::sim::WireReply reply = predictor_->Shape(frame);
        if (reply.pieces.empty()) {
            kind = "dropped";
            return Expect::Lost;
        }
        const std::vector<std::uint8_t> &last = reply.pieces.back().bytes;
        const bool badCheck = !quelt::VerifyFrame(last[1], last[2], last.data() + 3, last.back());
        kind = badCheck                  ? "corrupted"
               : reply.delayMs > 0       ? "delayed"
               : reply.pieces.size() > 1 ? (reply.pieces.front().isFrame ? "empty frame first" : "noise first")
               : last[0] == 0xA2         ? "0xA2 start"
                                         : "clean";
        return badCheck ? Expect::BadCheck : Expect::Reply;
    }

    // Card set-up: the emulator carries out every request whatever happens to its reply, so the card ends up
    // selected and authenticated, with the pattern in block 4, even when some of these replies are lost.
    void setUp()
    {
        const unsigned char uid[4] = {0xC0, 0xFF, 0xEE, 0x01};
        const unsigned char key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        for (std::size_t i = 0; i < 16; ++i)
            pattern_[i] = static_cast<unsigned char>(0xA0 + i);
        unsigned char atqa[2];
        check("request", [&] { return MF_Request(0, 0, atqa); });
        check("select", [&] { return MF_Select(0, uid); });
        check("load key", [&] { return MF_LoadKey(0, key); });
        check("authenticate", [&] { return MF_Authentication(0, 0, 4, uid); });
        check("write", [&] { return MF_Write(0, 4, 1, pattern_); });
    }

    // One exchange of three kinds in turn: a block read, the same as a raw command, the reader's serial number.
    void exchange(long which)
    {
        unsigned char out[255];
        std::memset(out, 0xEE, sizeof out);
        if (which == 0) {
            int status = check("read", [&] { return MF_Read(0, 4, 1, out); });
            expectOutput(status == STATUS_OK, out, pattern_, 16, "block read");
        } else if (which == 1) {
            const unsigned char payload[3] = {0x38, 0x04, 0x01};
            unsigned char length = 0xEE;
            int status = check("raw read", [&] { return MF_GeneralCMD(0, payload, 3, out, &length); });
            unsigned char reply[17] = {0};
            std::memcpy(reply + 1, pattern_, 16);
            expectOutput(status == STATUS_OK, out, reply, 17, "raw reply");
            if ((status == STATUS_OK) != (length == 17))
                Fail("raw reply length " + std::to_string(length));
        } else {
            int status = check("serial number", [&] { return MF_GetDeviceSNR(0, out); });
            const unsigned char serial[8] = {'Q', 'U', 'E', 'L', 'T', 0x00, 0x00, 0x01};
            expectOutput(status == STATUS_OK, out, serial, 8, "serial number");
        }
    }

    // On success the output holds exactly `want` and nothing after it; on an error nothing at all.
    void expectOutput(bool ok, const unsigned char *out, const unsigned char *want, std::size_t size,
                      const char *what)
    {
        for (std::size_t i = 0; i < 255; ++i) {
            const unsigned char expected = ok && i < size ? want[i] : 0xEE;
            if (out[i] != expected) {
                Fail(std::string(what) + (ok ? ": wrong byte " : ": written on an error, byte ") +
                     std::to_string(i));
                return;
            }
        }
    }

    template <typename Call> int check(const char *what, Call call)
    {
        std::string kind;
        // After a failed call the library first sends the emulator a request that brings the line back in step,
        // and its reply draws a fault too: when that reply is lost or does not check, the call fails without
        // sending its own request.
        Expect expect = Expect::Reply;
        if (lastFailed_ && predict(kind) != Expect::Reply) {
            kind = "resynchronisation " + kind;
            expect = Expect::Lost;
        } else {
            expect = predict(kind);
        }
        const Clock::time_point start = Clock::now();
        const int status = call();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ++exchanges_;
        ++kinds_[kind];
        if (ms > slowest_[kind])
            slowest_[kind] = ms;
        const int want = expect == Expect::Lost ? ERR_COMM : expect == Expect::BadCheck ? ERR_FRAME : STATUS_OK;
        if (status != want)
            Fail(std::string(what) + " with " + kind + " (" + Name(expect) + "): status " +
                 std::to_string(status) + ", want " + std::to_string(want));
        // After a failure the library resynchronises first (up to the time-out), after a quiet wait of up to the
        // time-out when the last resynchronisation went unanswered: up to twice the time-out more in all.
        const double limit = settings_.timeoutMs * (lastFailed_ ? 3.0 : 1.0) + settings_.marginMs;
        if (ms > limit)
            Fail(std::string(what) + " with " + kind + " took " + std::to_string(ms) + " ms");
        lastFailed_ = status == ERR_COMM || status == ERR_FRAME;
        return status;
    }

    int Fail(const std::string &what)
    {
        if (++failures_ <= 20)
            std::fprintf(stderr, "quelt-soak: exchange %ld: %s\n", exchanges_, what.c_str());
        return 1;
    }

    Settings settings_;
    quelt::sim::FaultInjector *predictor_ = nullptr;
    unsigned char pattern_[16] = {};
    long exchanges_ = 0;
    long failures_ = 0;
    bool lastFailed_ = false;
    std::map<std::string, long> kinds_;
    std::map<std::string, double> slowest_;
};

}  // namespace

int main(int argc, char **argv)
{
    if (quelt::PrintVersionIfAsked(argc, argv, "quelt-soak"))
        return 0;
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char *value = argv[i + 1];
        if (option == "--exchanges")
            s.exchanges = std::atol(value);
        else if (option == "--seed")
            s.seed = std::strtoull(value, nullptr, 10);
        else if (option == "--probability")
            s.probability = std::atof(value);
        else if (option == "--timeout")
            s.timeoutMs = static_cast<unsigned>(std::atoi(value));
        else if (option == "--margin")
            s.marginMs = static_cast<unsigned>(std::atoi(value));
        else {
            std::fprintf(stderr, "quelt-soak: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    return Soak(s).run();
}
