#include "link/telnet_codec.h"

namespace quelt {

std::size_t TelnetDecode(TelnetDecoder &decoder, const std::uint8_t *input, std::size_t count, std::uint8_t *data,
                         std::size_t &dataCount, TelnetEvent &event)
{
    event.kind = TelnetEvent::None;
    TelnetEvent &sub = decoder.pending;
    std::size_t i = 0;
    while (i < count) {
        const std::uint8_t byte = input[i++];
        switch (decoder.state) {
        case TelnetDecoder::Data:
            if (byte == TELNET_IAC)
                decoder.state = TelnetDecoder::Command;
            else
                data[dataCount++] = byte;
            break;
        case TelnetDecoder::Command:
            decoder.state = TelnetDecoder::Data;
            if (byte == TELNET_IAC) {
                data[dataCount++] = byte;  // a doubled 0xFF is one data byte
            } else if (byte >= TELNET_WILL) {
                decoder.verb = byte;
                decoder.state = TelnetDecoder::Option;
            } else if (byte == TELNET_SB) {
                sub = TelnetEvent{};
                sub.kind = TelnetEvent::Subnegotiation;
                decoder.subBytes = 0;
                decoder.state = TelnetDecoder::Sub;
            }
            // Every other command (NOP, go-ahead, data mark, a stray SE, ...) carries nothing for the reader.
            break;
        case TelnetDecoder::Option:
            decoder.state = TelnetDecoder::Data;
            event = TelnetEvent{};
            event.kind = TelnetEvent::Negotiation;
            event.verb = decoder.verb;
            event.option = byte;
            return i;
        case TelnetDecoder::Sub:
            if (++decoder.subBytes > kSubnegotiationBound) {
                decoder.state = TelnetDecoder::Data;
                event = TelnetEvent{};
                event.kind = TelnetEvent::Overlong;
                return i;
            }
            if (byte == TELNET_IAC) {
                decoder.state = TelnetDecoder::SubCommand;
                break;
            }
            if (sub.length < kMaxSubnegotiation)
                sub.bytes[sub.length++] = byte;
            else
                sub.truncated = true;
            break;
        case TelnetDecoder::SubCommand:
            if (byte == TELNET_IAC) {
                decoder.state = TelnetDecoder::Sub;
                if (sub.length < kMaxSubnegotiation)
                    sub.bytes[sub.length++] = byte;
                else
                    sub.truncated = true;
                break;
            }
            if (byte == TELNET_SE) {
                decoder.state = TelnetDecoder::Data;
                if (sub.length == 0)
                    break;  // IAC SB IAC SE names no option
                event = sub;
                event.option = sub.bytes[0];
                return i;
            }
            // IAC and any other command inside a subnegotiation: the server broke it off; the command stands.
            decoder.state = TelnetDecoder::Command;
            --i;
            break;
        }
    }
    return i;
}

std::size_t TelnetEncodeData(const std::uint8_t *input, std::size_t count, std::uint8_t *output)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        output[n++] = input[i];
        if (input[i] == TELNET_IAC)
            output[n++] = TELNET_IAC;
    }
    return n;
}

std::size_t TelnetEncodeNegotiation(std::uint8_t verb, std::uint8_t option, std::uint8_t *output)
{
    output[0] = TELNET_IAC;
    output[1] = verb;
    output[2] = option;
    return 3;
}

std::size_t TelnetEncodeComPort(std::uint8_t command, const std::uint8_t *value, std::size_t count,
                                std::uint8_t *output)
{
    output[0] = TELNET_IAC;
    output[1] = TELNET_SB;
    output[2] = TELNET_COM_PORT;
    output[3] = command;
    std::size_t n = 4 + TelnetEncodeData(value, count, output + 4);
    output[n++] = TELNET_IAC;
    output[n++] = TELNET_SE;
    return n;
}

}  // namespace quelt
