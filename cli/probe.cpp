#include "probe.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../api/commands.h"
#include "../link/frame.h"
#include "output.h"
#include "quelt.h"
#include "serial_ports.h"
#include "status.h"

namespace quelt::cli {

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

constexpr double kBitsPerByte = 10;           // start, 8 data bits, stop
constexpr unsigned kGetAddressExchange = 11;  // request 02 addr 01 25 check, reply 02 addr 02 00 addr check
constexpr unsigned kUsbHoldBackMs = 20;       // a USB-serial adapter's latency timer is 16 ms by default
constexpr unsigned kSchedulingMs = 2;         // a busy host's wake-up, on a port without one

// One reader link, opened at one rate at a time. The library's process-wide link: each port is probed in a
// process of its own (ProbePorts).
class ProbeLink {
public:
    ~ProbeLink() { Close(); }

    int Open(const std::string &port, unsigned baud)
    {
        Close();
        int status = MF_InitComm(port.c_str(), baud);
        open_ = status == STATUS_OK;
        return status;
    }
    void Close()
    {
        if (open_)
            MF_ExitComm();
        open_ = false;
    }
    void SetTimeout(unsigned milliseconds) { MF_SetRecvTimeout(milliseconds); }

    // The reply payload, the reader's status first; nullopt when no valid reply came.
    std::optional<std::vector<std::uint8_t>> Command(unsigned address, std::uint8_t command)
    {
        std::uint8_t reply[kMaxPayload];
        std::uint8_t length = 0;
        if (MF_GeneralCMD(address, &command, 1, reply, &length) != STATUS_OK || length == 0)
            return std::nullopt;
        return std::vector<std::uint8_t>(reply, reply + length);
    }

private:
    bool open_ = false;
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
    std::unique_ptr<PortSnapshot> snapshot = PortSnapshot::Take(target.path, outcome.busy, outcome.error);
    if (!snapshot)
        return outcome;
    outcome.probed = true;
    {
        ProbeLink link;
        for (unsigned baud : plan.rates) {
            int status = link.Open(target.path, baud);
            if (status != STATUS_OK) {
                outcome.notes.push_back(
                    fmt::format("{} baud: the port refused it ({})", baud, DescribeStatus(status).name));
                continue;
            }
            const unsigned timeout = plan.timeoutMs != 0 ? plan.timeoutMs : ReplyTimeoutMs(baud, target.onUsb);
            // Once a reader has answered, its version text may be a whole frame long.
            const unsigned versionTimeout =
                std::max(timeout, ReplyTimeoutMs(baud, target.onUsb) + WireMs(kMaxFrame, baud));
            link.SetTimeout(timeout);
            for (unsigned address : plan.addresses) {
                ++outcome.requests;
                auto reply = link.Command(address, CMD_GET_DEVICE_ADDR);
                if (!reply)
                    continue;
                // A reader that also answers another address (0 on some buses) names its own.
                unsigned own = reply->size() >= 2 && (*reply)[0] == STATUS_OK ? (*reply)[1] : address;
                if (std::any_of(outcome.readers.begin(), outcome.readers.end(),
                                [&](const FoundReader &found) { return found.address == own; }))
                    continue;
                FoundReader found{target.path, baud, own, ""};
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

json ToJson(const PortOutcome &outcome)
{
    json readers = json::array();
    for (const FoundReader &reader : outcome.readers)
        readers.push_back({{"port", reader.port},
                           {"baud", reader.baud},
                           {"address", reader.address},
                           {"version", reader.version}});
    return {{"port", outcome.port},         {"probed", outcome.probed},  {"busy", outcome.busy},
            {"error", outcome.error},       {"notes", outcome.notes},    {"readers", readers},
            {"requests", outcome.requests}, {"seconds", outcome.seconds}};
}

PortOutcome FromJson(const json &document)
{
    PortOutcome outcome;
    outcome.port = document.at("port").get<std::string>();
    outcome.probed = document.at("probed").get<bool>();
    outcome.busy = document.at("busy").get<bool>();
    outcome.error = document.at("error").get<std::string>();
    outcome.notes = document.at("notes").get<std::vector<std::string>>();
    for (const json &reader : document.at("readers"))
        outcome.readers.push_back({reader.at("port").get<std::string>(), reader.at("baud").get<unsigned>(),
                                   reader.at("address").get<unsigned>(), reader.at("version").get<std::string>()});
    outcome.requests = document.at("requests").get<unsigned>();
    outcome.seconds = document.at("seconds").get<double>();
    return outcome;
}

}  // namespace

std::vector<unsigned> DefaultProbeRates()
{
    return {9600, 115200, 19200, 38400, 57600};
}

unsigned ReplyTimeoutMs(unsigned baud, bool onUsb)
{
    return 2 * WireMs(kGetAddressExchange, baud) + (onUsb ? kUsbHoldBackMs : kSchedulingMs);
}

// The library has one link per process, so each port gets a process: the child probes and writes its outcome
// as one JSON document on a pipe, the parent gathers them.
std::vector<PortOutcome> ProbePorts(const std::vector<ProbeTarget> &targets, const ProbePlan &plan)
{
    struct Child {
        pid_t pid = -1;
        int pipe = -1;
        std::string report;
    };
    std::vector<Child> children(targets.size());
    std::fflush(nullptr);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            continue;
        pid_t pid = fork();
        if (pid == 0) {
            close(ends[0]);
            std::string report = ToJson(ProbePort(targets[i], plan)).dump();
            for (std::size_t sent = 0; sent < report.size();) {
                ssize_t n = write(ends[1], report.data() + sent, report.size() - sent);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
            _exit(0);
        }
        close(ends[1]);
        if (pid < 0) {
            close(ends[0]);
            continue;
        }
        children[i].pid = pid;
        children[i].pipe = ends[0];
    }

    for (;;) {
        std::vector<pollfd> open;
        for (const Child &child : children)
            if (child.pipe >= 0)
                open.push_back({child.pipe, POLLIN, 0});
        if (open.empty())
            break;
        if (poll(open.data(), open.size(), -1) < 0 && errno != EINTR)
            break;
        for (Child &child : children) {
            auto ready =
                std::find_if(open.begin(), open.end(), [&](const pollfd &p) { return p.fd == child.pipe; });
            if (ready == open.end() || ready->revents == 0)
                continue;
            char buffer[4096];
            ssize_t n = read(child.pipe, buffer, sizeof buffer);
            if (n > 0) {
                child.report.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(child.pipe);
                child.pipe = -1;
            }
        }
    }

    std::vector<PortOutcome> outcomes;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (children[i].pid > 0)
            while (waitpid(children[i].pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        json report = json::parse(children[i].report, nullptr, false);
        PortOutcome outcome;
        try {
            outcome = FromJson(report);
        } catch (const json::exception &) {
            outcome.port = targets[i].path;
            outcome.error = "the probe of this port ended without a report";
        }
        outcomes.push_back(outcome);
    }
    return outcomes;
}

}  // namespace quelt::cli
