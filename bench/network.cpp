/*
 * Times the library over network links in two experiments and turns the figures into a Markdown
 * section. MeasureRoundTrip pairs library exchanges with a plain socket loop, both served by a
 * Responder thread in this process, and then times reconnecting. MeasureDumps follows with the
 * same 1K dump over a pseudo-terminal, TCP and RFC 2217 at two rates, with the simulator and
 * ser2net as helpers. Both fill one NetworkResults, where a non-empty reason string marks an
 * experiment that gave no complete figures; DescribeNetwork tests those strings before it prints
 * numbers.
 */
#include "bench/network.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "bench/child_process.h"
#include "bench/ser2net_process.h"
#include "protocol/frame.h"
#include "quelt.h"

namespace quelt::bench {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

double SecondsSince(Clock::time_point start)
{
    // A steady clock doesn't step when the wall clock is adjusted, so an interval can't come out
    // negative and be taken for DumpSeconds' failure value.
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values)
{
    // Sorts its own copy, so the caller's order is kept. For 4, 1, 3, 2 the index is 2 and the
    // result 3.
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// A 1K dump as the tool makes one: select, then each sector authenticated and its four blocks read in one frame.
// Seconds, or a negative figure when a call failed.
double DumpSeconds(const std::string &port, unsigned baud)
{
    quelt_link *link = nullptr;
    if (quelt_open(port.c_str(), baud, &link) != STATUS_OK)
        return -1;
    unsigned char atqa[2], uid[4];
    // The first exchange settles the fresh link (50 ms): outside the timing.
    bool ok = quelt_request(link, 0, 0, atqa) == STATUS_OK;
    const Clock::time_point start = Clock::now();
    const unsigned char key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The chain stops at the first failure, and later steps are skipped because ok stays false.
    // The timed part is 4 exchanges here and 2 for each of 16 sectors, 36 in all.
    ok = ok && quelt_request(link, 0, 0, atqa) == STATUS_OK && quelt_anticoll(link, 0, uid) == STATUS_OK &&
         quelt_select(link, 0, uid) == STATUS_OK && quelt_load_key(link, 0, key) == STATUS_OK;
    // Sector n starts at block 4n, so the last pass authenticates and reads from block 60. The
    // buffer holds four blocks of 16 bytes.
    for (unsigned sector = 0; ok && sector < 16; ++sector) {
        unsigned char blocks[64];
        ok = quelt_authentication(link, 0, 0, 4 * sector, uid) == STATUS_OK &&
             quelt_read(link, 0, 4 * sector, 4, blocks) == STATUS_OK;
    }
    // Taken before the link is closed, so closing isn't part of the figure; the close itself also
    // runs after a failed exchange.
    const double seconds = SecondsSince(start);
    quelt_close(link);
    return ok ? seconds : -1;
}

void MeasureDumps(bool quick, NetworkResults &results)
{
    if (access(QUELT_BENCH_SIM, X_OK) != 0 || access("/usr/sbin/ser2net", X_OK) != 0) {
        results.dumpMissing = "quelt-sim or /usr/sbin/ser2net is missing";
        return;
    }
    for (unsigned baud : {115200u, 9600u}) {
        // Each rate gets its own simulator and server. The simulator must come first, since its
        // first line of output names the pseudo-terminal that ser2net is to serve.
        ChildProcess sim({QUELT_BENCH_SIM, "--baud", std::to_string(baud)});
        const std::string pty = sim.readLine();
        Ser2netProcess server(pty, baud);
        if (pty.empty() || !server.started()) {
            results.dumpMissing = fmt::format("quelt-sim or ser2net did not start at {} baud", baud);
            return;
        }
        NetworkDump dump;
        dump.baud = baud;
        dump.rounds = quick ? 3 : 7;
        std::vector<double> pty_, tcp, rfc2217;
        // The three links take turns within each round, so a slow spell on the machine tends to
        // touch all of them rather than just one.
        for (int round = 0; round < dump.rounds; ++round) {
            for (auto [port, times] : {std::pair<std::string, std::vector<double> *>{pty, &pty_},
                                       {server.TcpName(), &tcp},
                                       {server.Rfc2217Name(), &rfc2217}}) {
                const double seconds = DumpSeconds(port, baud);
                // One failed dump ends the whole measurement. The row for this rate is only added
                // after its last round, so no median is ever taken over part of the rounds.
                if (seconds < 0) {
                    results.dumpMissing = fmt::format("a dump over {} at {} baud failed", port, baud);
                    return;
                }
                times->push_back(seconds);
                // ser2net lets the device go a moment after its client left.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        }
        dump.ptySeconds = Median(pty_);
        dump.tcpSeconds = Median(tcp);
        dump.rfc2217Seconds = Median(rfc2217);
        results.dumps.push_back(dump);
    }
}

// Answers every request frame at once with a status-only reply, on any number of connections; a request whose
// first payload byte is kCloseAfter also has its connection closed after the reply.
constexpr std::uint8_t kCloseAfter = 0xEE;

// Runs a small server on its own thread for as long as the object lives. The connections and their
// buffers are locals of Serve, so stop_ is the only member that both threads use while it runs,
// and it is atomic.
class Responder {
public:
    Responder()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the kernel pick a free port; getsockname below finds out which one it was.
        sockaddr_in address = LoopbackAddress(0);
        socklen_t length = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener_, 8);
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, because Serve reads listener_ at once. The socket is already listening by
        // then, so a client can connect as soon as the constructor returns.
        thread_ = std::thread([this] { Serve(); });
    }
    ~Responder()
    {
        // Serve notices the flag after its current poll, which waits 20 ms at most. The join must
        // come before the close, or the thread could still be polling a closed descriptor.
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    unsigned port() const { return port_; }

private:
    void Serve()
    {
        // Entry 0 is the listener in fds and an unused buffer in pending, so one index serves both
        // vectors. Every insertion and removal has to be made in both.
        std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
        std::vector<Bytes> pending(1);
        while (!stop_) {
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                const int on = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                // The new entry has no events set yet, so the loop below passes over it until the
                // next poll.
                fds.push_back({c, POLLIN, 0});
                pending.emplace_back();
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                std::uint8_t buffer[512];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                // Zero is the client closing its end and a negative value an error; either way the
                // connection is dropped after the frames already buffered are handled.
                bool closing = n <= 0;
                if (n > 0)
                    pending[i].insert(pending[i].end(), buffer, buffer + n);
                // The third byte gives the payload length, so three bytes must be there before the
                // frame's size is known. The loop answers several frames that came in one read,
                // and leaves a partial one in the buffer for the next.
                while (pending[i].size() >= 3 && pending[i].size() >= pending[i][2] + kFrameOverhead) {
                    const std::size_t size = pending[i][2] + kFrameOverhead;
                    // The payload starts at index 3; the length is tested first so that an empty
                    // payload's following byte isn't mistaken for the close request.
                    closing = closing || (pending[i][2] > 0 && pending[i][3] == kCloseAfter);
                    pending[i].erase(pending[i].begin(), pending[i].begin() + static_cast<std::ptrdiff_t>(size));
                    // Five bytes, the number PlainSocketExchange waits for.
                    const std::uint8_t reply[] = {FRAME_STX, 0x00, 0x01, 0x00, 0x01};
                    if (write(fds[i].fd, reply, sizeof reply) != sizeof reply)
                        closing = true;
                }
                // Comes after the reply is written, so the client gets its answer before the
                // connection goes away.
                if (closing) {
                    close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
                    // The next connection has moved into this slot, so the index steps back to
                    // keep it from being skipped in this pass.
                    --i;
                }
            }
        }
        // Starts at 1 because the listener belongs to the destructor.
        for (std::size_t i = 1; i < fds.size(); ++i)
            close(fds[i].fd);
    }

    int listener_ = -1;
    unsigned port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The request both sides send. Its byte differs from kCloseAfter, so the responder keeps the
// connection open.
const Bytes kRequest = {0x21};

// The plain loop: one write of the frame, poll, read until the reply is in.
bool PlainSocketExchange(int fd, const Bytes &frame)
{
    // A partial write counts as a failure; there is no retry, which keeps the loop at one write
    // per exchange.
    if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
        return false;
    std::uint8_t reply[16];
    std::size_t have = 0;
    // TCP may deliver the reply in pieces, so reads go on behind each other until five bytes are
    // in. Each wait has its own limit of 3 seconds.
    while (have < 5) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0)
            return false;
        const ssize_t n = read(fd, reply + have, sizeof reply - have);
        if (n <= 0)
            return false;
        have += static_cast<std::size_t>(n);
    }
    return true;
}

void MeasureRoundTrip(bool quick, NetworkResults &results)
{
    Responder responder;
    const std::string name = fmt::format("tcp://127.0.0.1:{}", responder.port());
    quelt_link *link = nullptr;
    if (quelt_open(name.c_str(), 115200, &link) != STATUS_OK) {
        results.missing = "the library could not connect to the loopback responder";
        return;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(responder.port());
    const int on = 1;
    // Small frames go out at once instead of being held back until earlier data is acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    Bytes frame(kRequest.size() + kFrameOverhead);
    // Built once, ahead of the timing, so the plain side's rate includes no framing work, while
    // the library is handed just the payload each time.
    BuildFrame(FRAME_STX, 0, kRequest.data(), static_cast<std::uint8_t>(kRequest.size()), frame.data());
    unsigned char reply[255], length = 0;
    quelt_general_cmd(link, 0, kRequest.data(), 1, reply, &length);  // the open's settling, outside the timing

    results.rounds = quick ? 10 : 40;
    results.exchangesPerRound = quick ? 500 : 2000;
    std::vector<double> ratios, libraryRates, plainRates;
    // The fixed seed gives the same sequence of orders on every run of the benchmark.
    std::mt19937 order(1);
    for (int round = 0; round < results.rounds; ++round) {
        double library = 0, plain = 0;
        const bool libraryFirst = order() % 2 == 0;
        for (int side = 0; side < 2; ++side) {
            // When libraryFirst is false, side 0 compares true with false and runs the plain loop,
            // and side 1 compares false with false and runs the library. Each side thus runs
            // exactly once a round.
            const bool runLibrary = (side == 0) == libraryFirst;
            const Clock::time_point start = Clock::now();
            for (int i = 0; i < results.exchangesPerRound; ++i) {
                if (runLibrary)
                    quelt_general_cmd(link, 0, kRequest.data(), 1, reply, &length);
                else
                    PlainSocketExchange(fd, frame);
            }
            (runLibrary ? library : plain) = results.exchangesPerRound / SecondsSince(start);
        }
        // The ratio is taken within the round, where both rates were measured close together:
        // 19,000/s against 20,000/s gives 0.95. Below 1 means the library is slower.
        ratios.push_back(library / plain);
        libraryRates.push_back(library);
        plainRates.push_back(plain);
    }
    results.roundTrip = MedianAndQuartiles(ratios);
    results.libraryPerSecond = Median(libraryRates);
    results.plainPerSecond = Median(plainRates);
    close(fd);

    // Reconnecting: the responder closes the connection after a request; the next exchange connects again.
    std::vector<double> exchange, reconnect, connectOnly;
    const std::uint8_t closeAfter[] = {kCloseAfter};
    for (int i = 0; i < (quick ? 5 : 15); ++i) {
        // Each pass times an exchange on the live connection, has the responder close it, and then
        // times the exchange that must connect again. That last one also leaves a live connection
        // for the next pass.
        Clock::time_point start = Clock::now();
        quelt_general_cmd(link, 0, kRequest.data(), 1, reply, &length);
        exchange.push_back(SecondsSince(start) * 1000);
        quelt_general_cmd(link, 0, closeAfter, 1, reply, &length);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the close has arrived
        // Restarted here so that neither the closing request nor the sleep is counted.
        start = Clock::now();
        const int status = quelt_general_cmd(link, 0, kRequest.data(), 1, reply, &length);
        // A failed exchange counts as 1e9 ms and sorts last. With 5 samples the median is the
        // third, so it stays a real time until three have failed.
        reconnect.push_back(status == STATUS_OK ? SecondsSince(start) * 1000 : 1e9);
    }
    quelt_close(link);
    for (int i = 0; i < (quick ? 5 : 15); ++i) {
        const Clock::time_point start = Clock::now();
        quelt_link *fresh = nullptr;
        if (quelt_open(name.c_str(), 115200, &fresh) == STATUS_OK) {
            // Taken before the close. Failed opens add no sample, and if all fail the median is 0.
            connectOnly.push_back(SecondsSince(start) * 1000);
            quelt_close(fresh);
        }
    }
    results.exchangeMs = Median(exchange);
    results.reconnectMs = Median(reconnect);
    results.connectOnlyMs = Median(connectOnly);
}

}  // namespace

NetworkResults MeasureNetwork(bool quick)
{
    NetworkResults results;
    MeasureRoundTrip(quick, results);
    MeasureDumps(quick, results);
    return results;
}

std::string DescribeNetwork(const NetworkResults &r)
{
    std::string md =
        "## Readers on the network\n\n`build/linux/bench/quelt-bench --only network --out FILE` writes this "
        "section alone (`bench/run` runs it with the others).\n\n";
    // Ends the section here, so the dumps aren't reported either when the round trip is missing.
    if (!r.missing.empty())
        return md + fmt::format("Not measured: {}.\n\n", r.missing);
    md += fmt::format(
        "The loopback TCP round trip: `quelt_general_cmd` on a `tcp://` link against a plain C socket loop (one "
        "write, poll, read until the reply is in), both to one responder that answers at once; {} paired rounds "
        "of {} exchanges each, in a shuffled order, the median of the rounds' ratios and, in brackets, their "
        "quartiles.\n\n"
        "| Exchange | libquelt | plain socket loop | library / plain |\n|---|---|---|---|\n"
        "| 1 byte out, status-only reply | {:.0f}/s | {:.0f}/s | {:.4f} ({:.4f} to {:.4f}) |\n\n"
        "Goal: the library within 1.05 of the plain loop (median paired ratio at least 1 / 1.05 = 0.9524): {}. "
        "The plain loop makes three system calls an exchange; the library four: before it writes, a poll that "
        "takes in what has arrived, so that a connection the server closed since the last call is noticed and "
        "made again before the request goes out, rather than lost with it.\n\n",
        r.rounds, r.exchangesPerRound, r.libraryPerSecond, r.plainPerSecond, r.roundTrip.median, r.roundTrip.low,
        r.roundTrip.high, r.roundTrip.median >= 1 / 1.05 ? "met" : "**not met**");
    md += fmt::format(
        "Reconnecting (medians): an exchange on a connection that stays takes {:.3f} ms; the exchange after the "
        "server closed the connection takes {:.1f} ms: the connect, the 50 ms a fresh connection settles (a reply "
        "meant for an earlier client must not be read as this one's), and the exchange. `quelt_open` of a "
        "`tcp://` link alone takes {:.3f} ms.\n\n",
        r.exchangeMs, r.reconnectMs, r.connectOnlyMs);
    // The round-trip text is already in md at this point and is kept.
    if (!r.dumpMissing.empty())
        return md + fmt::format("The dumps through ser2net were not measured: {}.\n\n", r.dumpMissing);
    md += "A 1K dump (select, then each of the 16 sectors authenticated and read in one frame: 36 exchanges) "
          "through ser2net on loopback (`chardelay: false`) in front of quelt-sim pacing its bytes at the rate, "
          "against the same dump on quelt-sim's pseudo-terminal; each link opened afresh, its first exchange "
          "outside the timing; the medians of the rounds, each round all three in turn.\n\n"
          "| Rate | pseudo-terminal | tcp:// | tcp:// / pty | rfc2217:// | rfc2217:// / pty | goal |\n"
          "|---|---|---|---|---|---|---|\n";
    for (const NetworkDump &d : r.dumps) {
        // The shorter a dump is, the more a fixed delay per exchange weighs in the ratio, and the
        // faster rate has the wider limit. At 9600 baud, 2.050 s over TCP against 2.000 s gives
        // 1.025, within 1.03.
        const double limit = d.baud == 9600 ? 1.03 : 1.15;
        const double tcp = d.tcpSeconds / d.ptySeconds, rfc2217 = d.rfc2217Seconds / d.ptySeconds;
        md += fmt::format("| {} | {:.3f} s | {:.3f} s | {:.3f} | {:.3f} s | {:.3f} | within {:.2f}: {} |\n",
                          d.baud, d.ptySeconds, d.tcpSeconds, tcp, d.rfc2217Seconds, rfc2217, limit,
                          tcp <= limit && rfc2217 <= limit ? "met" : "**not met**");
    }
    return md + "\n";
}

}  // namespace quelt::bench
