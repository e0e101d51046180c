#include "cli/probe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "cli/network_port.h"
#include "cli/output.h"
#include "cli/platform/serial_ports.h"
#include "cli/status.h"
#include "protocol/commands.h"
#include "protocol/frame.h"
#include "protocol/rates.h"
#include "quelt.h"

namespace quelt::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kBitsPerByte = 10;           // start, 8 data bits, stop
constexpr unsigned kGetAddressExchange = 11;  // request 02 addr 01 25 check, reply 02 addr 02 00 addr check
constexpr unsigned kUsbHoldBackMs = 20;       // a USB-serial adapter's latency timer is 16 ms by default
constexpr unsigned kSchedulingMs = 2;         // a busy host's wake-up, on a port without one
constexpr std::size_t kMaxProbing = 32;       // ports probed at once

// One reader link of its own for each port, opened at one rate at a time.
class ProbeLink {
public:
    ProbeLink() = default;
    ProbeLink(const ProbeLink &) = delete;
    ProbeLink &operator=(const ProbeLink &) = delete;
    ~ProbeLink() { Close(); }

    int Open(const std::string &port, unsigned baud)
    {
        Close();
        return quelt_open(port.c_str(), baud, &link_);
    }
    void Close()
    {
        if (link_ != nullptr)
            quelt_close(link_);
        link_ = nullptr;
    }
    void SetTimeout(unsigned milliseconds) { quelt_set_recv_timeout(link_, milliseconds); }

    // The reply payload, the reader's status first; nullopt when no valid reply came.
    std::optional<std::vector<std::uint8_t>> Command(unsigned address, std::uint8_t command)
    {
        std::uint8_t reply[kMaxPayload];
        std::uint8_t length = 0;
        if (quelt_general_cmd(link_, address, &command, 1, reply, &length) != STATUS_OK || length == 0)
            return std::nullopt;
        return std::vector<std::uint8_t>(reply, reply + length);
    }

private:
    quelt_link *link_ = nullptr;
};

unsigned WireMs(unsigned bytes, unsigned baud)
{
    return static_cast<unsigned>(std::ceil(bytes * kBitsPerByte * 1000 / baud));
}

PortOutcome ProbePort(const ProbeTarget &target, const ProbePlan &plan)
{
    const Clock::time_point start = Clock::now();
    PortOutcome outcome;
    outcome.port = target.path;
    // A device server keeps its own line settings: nothing here to snapshot and put back.
    const NetworkPort network = NetworkPortKind(target.path);
    std::unique_ptr<PortSnapshot> snapshot;
    if (network == NetworkPort::None) {
        snapshot = PortSnapshot::Take(target.path, outcome.busy, outcome.error);
        if (!snapshot)
            return outcome;
    }
    outcome.probed = true;
    std::vector<unsigned> rates = plan.rates;
    if (network == NetworkPort::Raw) {
        // Raw TCP cannot set the line: one pass at whatever the server's line runs at.
        rates.resize(1);
        outcome.notes.push_back("tcp:// cannot set the line's rate: tried only at the server's own (use "
                                "rfc2217:// to try the rates)");
    }
    const bool slowToAnswer = target.onUsb || network != NetworkPort::None;
    {
        ProbeLink link;
        for (unsigned baud : rates) {
            int status = link.Open(target.path, baud);
            if (status != STATUS_OK) {
                const std::string cause = LastOpenFailure();
                outcome.notes.push_back(fmt::format("{} baud: the port refused it ({}{}{})", baud,
                                                    DescribeStatus(status).name, cause.empty() ? "" : ": ",
                                                    cause));
                continue;
            }
            const unsigned timeout = plan.timeoutMs != 0 ? plan.timeoutMs : ReplyTimeoutMs(baud, slowToAnswer);
            // Once a reader has answered, its version text may be a whole frame long.
            const unsigned versionTimeout =
                std::max(timeout, ReplyTimeoutMs(baud, slowToAnswer) + WireMs(kMaxFrame, baud));
            link.SetTimeout(timeout);
            for (unsigned address : plan.addresses) {
                ++outcome.requests;
                auto reply = link.Command(address, CMD_GET_DEVICE_ADDR);
                // A reader's reply holds its status and its address. A line that echoes (a loopback, a modem
                // with echo on) hands back our own request, a well-formed frame whose payload is the command
                // alone: that is no reader.
                if (!reply || reply->size() != 2 || (*reply)[0] != STATUS_OK)
                    continue;
                // A reader that also answers another address (0 on some buses) names its own.
                const unsigned own = (*reply)[1];
                if (std::any_of(outcome.readers.begin(), outcome.readers.end(),
                                [&](const FoundReader &found) { return found.address == own; }))
                    continue;
                FoundReader found{target.path, network == NetworkPort::Raw ? kServerRate : baud, own, ""};
                link.SetTimeout(versionTimeout);
                ++outcome.requests;
                auto version = link.Command(own, CMD_GET_DEVICE_VER);
                link.SetTimeout(timeout);
                if (version && (*version)[0] == STATUS_OK)
                    found.version = Printable(version->data() + 1, version->size() - 1);
                outcome.readers.push_back(found);
            }
            if (!outcome.readers.empty())
                break;  // the readers of one line share its rate
        }
    }
    snapshot.reset();  // the settings go back once the library has closed the port
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return outcome;
}

}  // namespace

// The factory rate first, then the fastest (the rate a user who changed it most likely chose), then the rest.
std::vector<unsigned> DefaultProbeRates()
{
    std::vector<unsigned> rates = {kReaderRates[0], kReaderRates[kReaderRateCount - 1]};
    rates.insert(rates.end(), kReaderRates + 1, kReaderRates + kReaderRateCount - 1);
    return rates;
}

// After a silent address the link settles: it waits the time-out once more for a late reply to pass. So the
// time-out itself need only cover the exchange; a reply later than that is still kept off the next address.
unsigned ReplyTimeoutMs(unsigned baud, bool onUsb)
{
    return WireMs(kGetAddressExchange, baud) + (onUsb ? kUsbHoldBackMs : kSchedulingMs);
}

std::vector<PortOutcome> ProbePorts(const std::vector<ProbeTarget> &targets, const ProbePlan &plan)
{
    // A thread a port, each with its own link; at most kMaxProbing at once, well inside the library's pool.
    std::vector<PortOutcome> outcomes(targets.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < targets.size(); i = next++)
            outcomes[i] = ProbePort(targets[i], plan);
    };
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < std::min(targets.size(), kMaxProbing); ++i)
        workers.emplace_back(work);
    for (std::thread &worker : workers)
        worker.join();
    return outcomes;
}

}  // namespace quelt::cli
