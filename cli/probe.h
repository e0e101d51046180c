// Looking for readers on serial ports: each port opened exclusively at each rate in turn, the harmless
// get-address and version requests sent to each address, the port's own settings put back at the end.
// Ports are probed in parallel, each on a link of its own.
#pragma once

#include <string>
#include <vector>

namespace quelt::cli {

struct ProbePlan {
    std::vector<unsigned> rates;      // in the order tried; the search of a port ends at the first that answers
    std::vector<unsigned> addresses;  // 0 first
    unsigned timeoutMs = 0;           // 0: a few frame times at each rate (ReplyTimeoutMs)
};

struct ProbeTarget {
    std::string path;
    bool onUsb = false;  // a USB adapter holds back what it receives for up to 16 ms
};

// The baud of a reader found over raw TCP: the server's own setting, which the tool cannot learn.
constexpr unsigned kServerRate = 0;

struct FoundReader {
    std::string port;
    unsigned baud = 0;  // kServerRate over raw TCP
    unsigned address = 0;
    std::string version;  // printable
};

struct PortOutcome {
    std::string port;
    bool probed = false;  // false: it could not be opened (see busy and error)
    bool busy = false;
    std::string error;
    std::vector<std::string> notes;  // rates the port refused
    std::vector<FoundReader> readers;
    unsigned requests = 0;  // frames sent
    double seconds = 0;
};

// The rates a reader can be set to, most common first: 9600, 115200, 19200, 38400, 57600.
std::vector<unsigned> DefaultProbeRates();

// How long a probe waits at `baud` for the reply to a get-address request: the request and the reply on the
// wire, and the time a USB adapter may hold the reply back (or a busy host take to wake up).
unsigned ReplyTimeoutMs(unsigned baud, bool onUsb);

// Probes every port, all at once; the outcomes in the order of `targets`.
std::vector<PortOutcome> ProbePorts(const std::vector<ProbeTarget> &targets, const ProbePlan &plan);

}  // namespace quelt::cli
