// Telnet option negotiation for an RFC 2217 client: which options each side turns on, and the one answer (if any)
// each of the server's negotiations gets. The client does BINARY, SUPPRESS-GO-AHEAD and COM-PORT-OPTION itself
// and asks the server for BINARY and SUPPRESS-GO-AHEAD; every other option is refused, once. A confirmation is
// never answered, so two sides never loop.
#pragma once

#include <cstdint>

namespace quelt {

struct TelnetOptions {
    // Per option, a bit each: we asked, it is on, it was refused (by the server, or by us once).
    std::uint8_t localAsked[32];
    std::uint8_t localOn[32];
    std::uint8_t localRefused[32];
    std::uint8_t remoteAsked[32];
    std::uint8_t remoteOn[32];
    std::uint8_t remoteRefused[32];
};

// Forgets everything and records the client's opening requests: WILL for its own options, DO for the server's.
// Writes those requests to `output` (room for kTelnetOpeningSize bytes) and returns their size.
constexpr std::uint32_t kTelnetOpeningSize = 15;
std::uint32_t TelnetOpen(TelnetOptions &options, std::uint8_t *output);

// The answer to the server's IAC verb option: true with `answer` (three bytes) to send, false when none is due.
bool TelnetAnswer(TelnetOptions &options, std::uint8_t verb, std::uint8_t option, std::uint8_t *answer);

bool TelnetLocalOn(const TelnetOptions &options, std::uint8_t option);
bool TelnetLocalRefused(const TelnetOptions &options, std::uint8_t option);

}  // namespace quelt
