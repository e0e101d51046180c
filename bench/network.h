// Readers on the network: a 1K dump through ser2net on loopback against the same dump on the pseudo-terminal,
// the loopback TCP round trip against a plain C socket loop, and what reconnecting costs.
#pragma once

#include <string>
#include <vector>

#include "bench/spread.h"

namespace quelt::bench {

struct NetworkDump {
    unsigned baud = 0;
    double ptySeconds = 0;  // medians of the rounds
    double tcpSeconds = 0;
    double rfc2217Seconds = 0;
    int rounds = 0;
};

struct NetworkResults {
    std::string missing;  // why nothing was measured, when nothing was
    std::vector<NetworkDump> dumps;
    std::string dumpMissing;
    Spread roundTrip;  // library rate over the plain socket loop's, paired rounds: median and quartiles
    double libraryPerSecond = 0;
    double plainPerSecond = 0;
    int rounds = 0;
    int exchangesPerRound = 0;
    double exchangeMs = 0;     // an exchange on a connection that stays
    double reconnectMs = 0;    // the exchange after the server closed the connection: connect, settle, exchange
    double connectOnlyMs = 0;  // quelt_open of a tcp:// link
};

NetworkResults MeasureNetwork(bool quick);
std::string DescribeNetwork(const NetworkResults &results);

}  // namespace quelt::bench
