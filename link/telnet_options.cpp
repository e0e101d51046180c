/*
 * Works out which telnet options each side has on, using six 256-bit sets that the caller owns.
 * TelnetOpen clears them and marks its requests as asked, so it has to run before the first
 * TelnetAnswer: without the asked bit, a server's confirmation would look like a new request and
 * be answered. TelnetAnswer picks the client's or the server's three sets by the verb and lets
 * Negotiate update them and build the reply, which the caller sends.
 */
#include "link/telnet_options.h"

#include "link/telnet_codec.h"

namespace quelt {
namespace {

// One bit for each of the 256 option values, so no option indexes past the 32 bytes: option 44 is
// bit 4 of byte 5.
bool Test(const std::uint8_t (&bits)[32], std::uint8_t option)
{
    return (bits[option >> 3] & (1u << (option & 7))) != 0;
}

void Set(std::uint8_t (&bits)[32], std::uint8_t option, bool on)
{
    const auto mask = static_cast<std::uint8_t>(1u << (option & 7));
    if (on)
        bits[option >> 3] |= mask;
    else
        bits[option >> 3] &= static_cast<std::uint8_t>(~mask);
}

bool WantedLocally(std::uint8_t option)
{
    return option == TELNET_BINARY || option == TELNET_SUPPRESS_GO_AHEAD || option == TELNET_COM_PORT;
}

bool WantedRemotely(std::uint8_t option)
{
    return option == TELNET_BINARY || option == TELNET_SUPPRESS_GO_AHEAD;
}

// One side of the negotiation: `asked`/`on`/`refused` of that side, the verbs that agree and refuse.
bool Negotiate(bool wanted, bool agrees, std::uint8_t (&asked)[32], std::uint8_t (&on)[32],
               std::uint8_t (&refused)[32], std::uint8_t option, std::uint8_t yes, std::uint8_t no,
               std::uint8_t *answer)
{
    // Both old bits are read before they change below, since they decide whether the server gets
    // an answer.
    const bool wasAsked = Test(asked, option);
    const bool wasOn = Test(on, option);
    Set(asked, option, false);
    if (agrees) {
        if (!wanted) {
            if (Test(refused, option))
                return false;  // refused once already: a server that insists gets no more answers
            Set(refused, option, true);
            TelnetEncodeNegotiation(no, option, answer);
            return true;
        }
        Set(on, option, true);
        if (wasAsked || wasOn)
            return false;  // the confirmation of our request, or nothing new
        TelnetEncodeNegotiation(yes, option, answer);
        return true;
    }
    Set(on, option, false);
    if (wasAsked)
        Set(refused, option, true);  // our request refused; the refusal is not answered
    // An option that was already off needs no acknowledgement; one that was on does, so DONT 44
    // with option 44 on gives WONT 44.
    if (!wasOn)
        return false;
    TelnetEncodeNegotiation(no, option, answer);
    return true;
}

}  // namespace

std::uint32_t TelnetOpen(TelnetOptions &options, std::uint8_t *output)
{
    options = TelnetOptions{};
    std::uint32_t n = 0;
    const std::uint8_t local[] = {TELNET_COM_PORT, TELNET_BINARY, TELNET_SUPPRESS_GO_AHEAD};
    const std::uint8_t remote[] = {TELNET_BINARY, TELNET_SUPPRESS_GO_AHEAD};
    // Five requests of three bytes each, three here and two below, make up kTelnetOpeningSize.
    for (std::uint8_t option : local) {
        Set(options.localAsked, option, true);
        n += static_cast<std::uint32_t>(TelnetEncodeNegotiation(TELNET_WILL, option, output + n));
    }
    for (std::uint8_t option : remote) {
        Set(options.remoteAsked, option, true);
        n += static_cast<std::uint32_t>(TelnetEncodeNegotiation(TELNET_DO, option, output + n));
    }
    return n;
}

bool TelnetAnswer(TelnetOptions &options, std::uint8_t verb, std::uint8_t option, std::uint8_t *answer)
{
    switch (verb) {
    case TELNET_DO:
    case TELNET_DONT:
        // DO and DONT speak of the client's side, WILL and WONT below of the server's, hence the
        // different sets and reply verbs.
        return Negotiate(WantedLocally(option), verb == TELNET_DO, options.localAsked, options.localOn,
                         options.localRefused, option, TELNET_WILL, TELNET_WONT, answer);
    case TELNET_WILL:
    case TELNET_WONT:
        return Negotiate(WantedRemotely(option), verb == TELNET_WILL, options.remoteAsked, options.remoteOn,
                         options.remoteRefused, option, TELNET_DO, TELNET_DONT, answer);
    default:
        return false;
    }
}

bool TelnetLocalOn(const TelnetOptions &options, std::uint8_t option)
{
    return Test(options.localOn, option);
}

bool TelnetLocalRefused(const TelnetOptions &options, std::uint8_t option)
{
    return Test(options.localRefused, option);
}

}  // namespace quelt
