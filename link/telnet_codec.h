// Telnet framing for RFC 2217 links: the decoder takes the server's stream apart into data bytes, option
// negotiations and subnegotiations, keeping its state across reads (a command may be split anywhere between two);
// the encoders double data bytes 0xFF and build negotiations and COM-PORT-OPTION commands. Pure data handling.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelt {

constexpr std::uint8_t TELNET_SE = 240;
constexpr std::uint8_t TELNET_SB = 250;
constexpr std::uint8_t TELNET_WILL = 251;
constexpr std::uint8_t TELNET_WONT = 252;
constexpr std::uint8_t TELNET_DO = 253;
constexpr std::uint8_t TELNET_DONT = 254;
constexpr std::uint8_t TELNET_IAC = 255;

constexpr std::uint8_t TELNET_BINARY = 0;
constexpr std::uint8_t TELNET_SUPPRESS_GO_AHEAD = 3;
constexpr std::uint8_t TELNET_COM_PORT = 44;

// COM-PORT-OPTION commands from the client; the server answers each with the command + 100 and the value in force.
constexpr std::uint8_t COM_PORT_SET_BAUDRATE = 1;
constexpr std::uint8_t COM_PORT_SET_DATASIZE = 2;
constexpr std::uint8_t COM_PORT_SET_PARITY = 3;
constexpr std::uint8_t COM_PORT_SET_STOPSIZE = 4;
constexpr std::uint8_t COM_PORT_SET_CONTROL = 5;
constexpr std::uint8_t COM_PORT_PURGE_DATA = 12;
constexpr std::uint8_t COM_PORT_ANSWER_OFFSET = 100;

constexpr std::uint8_t COM_PORT_PARITY_NONE = 1;
constexpr std::uint8_t COM_PORT_STOPSIZE_ONE = 1;
constexpr std::uint8_t COM_PORT_CONTROL_NO_FLOW = 1;
constexpr std::uint8_t COM_PORT_PURGE_BOTH = 3;

// The most bytes of a subnegotiation kept (option, command, value); longer ones are consumed to their end and
// marked truncated. Every answer this link reads is far shorter.
constexpr std::size_t kMaxSubnegotiation = 16;
// The most bytes a subnegotiation may run to before its end (IAC SE): a server that opens one and never ends it
// would otherwise swallow every reply after it. Past this the stream is broken (TelnetEvent::Overlong).
constexpr std::size_t kSubnegotiationBound = 512;

struct TelnetEvent {
    // Overlong: a subnegotiation ran past kSubnegotiationBound; the stream cannot be trusted any further.
    enum Kind : std::uint8_t { None, Negotiation, Subnegotiation, Overlong } kind;
    std::uint8_t verb;    // Negotiation: WILL, WONT, DO or DONT
    std::uint8_t option;  // both kinds
    bool truncated;       // Subnegotiation: longer than kMaxSubnegotiation
    std::uint8_t length;  // Subnegotiation: bytes in `bytes`, the option's own first
    std::uint8_t bytes[kMaxSubnegotiation];
};

struct TelnetDecoder {
    enum State : std::uint8_t { Data, Command, Option, Sub, SubCommand };
    State state = Data;
    std::uint8_t verb = 0;
    std::size_t subBytes = 0;  // bytes of the subnegotiation being gathered, all of them
    TelnetEvent pending = {};  // the subnegotiation being gathered
};

// Decodes from `input` until it is used up or an event is complete, whichever comes first: data bytes go to
// `data` (room for `count`), adding to `dataCount`; a complete negotiation or subnegotiation is left in `event`
// (kind None otherwise). Returns the input bytes consumed; the caller calls again with the rest.
std::size_t TelnetDecode(TelnetDecoder &decoder, const std::uint8_t *input, std::size_t count, std::uint8_t *data,
                         std::size_t &dataCount, TelnetEvent &event);

// Data bytes with each 0xFF doubled; `output` holds 2 × count. Returns the bytes written.
std::size_t TelnetEncodeData(const std::uint8_t *input, std::size_t count, std::uint8_t *output);
// IAC verb option: three bytes.
std::size_t TelnetEncodeNegotiation(std::uint8_t verb, std::uint8_t option, std::uint8_t *output);
// IAC SB COM-PORT-OPTION command value... IAC SE, 0xFF in the value doubled; `output` holds 6 + 2 × count.
std::size_t TelnetEncodeComPort(std::uint8_t command, const std::uint8_t *value, std::size_t count,
                                std::uint8_t *output);

}  // namespace quelt
