// Network port names, the Telnet decoder and encoders, and the option negotiation, on their own.
#include <gtest/gtest.h>
#include <string>

#include "tests/support/pty_peer.h"

#include "link/net_name.h"
#include "link/telnet_codec.h"
#include "link/telnet_options.h"

using quelt::test::Bytes;
using quelt::test::Hex;
using namespace quelt;

namespace {

struct NameCase {
    const char *name;
    NetNameKind kind;
    NetScheme scheme;
    // Host and service are compared in Network rows alone, so the empty strings of the other rows
    // state no expectation. The service is the port kept as text.
    const char *host;
    const char *service;
};

TEST(NetName, NamesAreTakenApartOrRefused)
{
    const NameCase cases[] = {
        {"tcp://192.168.1.20:4001", NetNameKind::Network, NetScheme::Tcp, "192.168.1.20", "4001"},
        {"rfc2217://reader.example:2217", NetNameKind::Network, NetScheme::Rfc2217, "reader.example", "2217"},
        {"RFC2217://localhost:1", NetNameKind::Network, NetScheme::Rfc2217, "localhost", "1"},
        {"socket://localhost:65535", NetNameKind::Network, NetScheme::Tcp, "localhost", "65535"},
        {"tcp://[::1]:4001", NetNameKind::Network, NetScheme::Tcp, "::1", "4001"},
        {"rfc2217://[fe80::1%eth0]:4001", NetNameKind::Network, NetScheme::Rfc2217, "fe80::1%eth0", "4001"},
        {"/dev/ttyUSB0", NetNameKind::NotNetwork, NetScheme::None, "", ""},
        {"COM3", NetNameKind::NotNetwork, NetScheme::None, "", ""},
        {"tcp:/host:4001", NetNameKind::NotNetwork, NetScheme::None, "", ""},
        {"tcp://host", NetNameKind::Malformed, NetScheme::Tcp, "", ""},
        {"tcp://host:", NetNameKind::Malformed, NetScheme::Tcp, "", ""},
        {"tcp://host:0", NetNameKind::Malformed, NetScheme::Tcp, "", ""},
        {"tcp://host:65536", NetNameKind::Malformed, NetScheme::Tcp, "", ""},
        {"tcp://host:70000", NetNameKind::Malformed, NetScheme::Tcp, "", ""},
        {"tcp://host:123456", NetNameKind::Malformed, NetScheme::Tcp, "", ""},
        {"tcp://host:40a1", NetNameKind::Malformed, NetScheme::Tcp, "", ""},
        {"tcp://host:-1", NetNameKind::Malformed, NetScheme::Tcp, "", ""},
        {"tcp://:4001", NetNameKind::Malformed, NetScheme::Tcp, "", ""},
        {"tcp://", NetNameKind::Malformed, NetScheme::Tcp, "", ""},
        {"rfc2217://[::1:4001", NetNameKind::Malformed, NetScheme::Rfc2217, "", ""},
        {"rfc2217://[::1]4001", NetNameKind::Malformed, NetScheme::Rfc2217, "", ""},
        {"rfc2217://[]:4001", NetNameKind::Malformed, NetScheme::Rfc2217, "", ""},
        {"tcp://::1:4001", NetNameKind::Malformed, NetScheme::Tcp, "", ""},
        {"tcp://host:4001:9600", NetNameKind::Malformed, NetScheme::Tcp, "", ""},
        {"tcp://host:4001/", NetNameKind::Malformed, NetScheme::Tcp, "", ""},
        {"tcp://user@host:4001", NetNameKind::Malformed, NetScheme::Tcp, "", ""},
        {"tcp://ho st:4001", NetNameKind::Malformed, NetScheme::Tcp, "", ""},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.name);
        NetName parsed = {};
        // ASSERT ends the whole test at the first wrong kind, because the fields checked below
        // mean nothing then; later rows do not run in that case.
        ASSERT_EQ(ParseNetName(c.name, parsed), c.kind);
        if (c.kind == NetNameKind::NotNetwork)
            continue;
        EXPECT_EQ(parsed.scheme, c.scheme);
        if (c.kind == NetNameKind::Network) {
            EXPECT_STREQ(parsed.host, c.host);
            EXPECT_STREQ(parsed.service, c.service);
        }
    }
}

// A numeric host is an IPv4 address only as four decimal numbers: resolvers would read the other spellings as
// octal, hexadecimal or shortened forms of another address than the one shown. Names whose last label is not a
// number stay names; addresses in brackets are IPv6.
TEST(NetName, ANumericHostIsADottedQuadOrRefusedWithItsReason)
{
    const struct {
        const char *name;
        // Compared when the fault is None and at no other time; in the refused rows it shows how
        // the host was meant to be classed, but a wrong value there would not fail the test.
        NetHost kind;
        NetNameFault fault;
    } cases[] = {
        {"tcp://192.168.1.20:1", NetHost::IPv4, NetNameFault::None},
        {"tcp://0.0.0.0:1", NetHost::IPv4, NetNameFault::None},
        {"tcp://255.255.255.255:1", NetHost::IPv4, NetNameFault::None},
        {"tcp://10.0.100.0:1", NetHost::IPv4, NetNameFault::None},
        {"tcp://127.0.0.010:1", NetHost::IPv4, NetNameFault::LeadingZero},
        {"tcp://192.168.001.020:1", NetHost::IPv4, NetNameFault::LeadingZero},
        {"tcp://00.1.2.3:1", NetHost::IPv4, NetNameFault::LeadingZero},
        {"tcp://127.1:1", NetHost::IPv4, NetNameFault::NotDottedQuad},
        {"tcp://2130706433:1", NetHost::IPv4, NetNameFault::NotDottedQuad},
        {"tcp://0x7f.0.0.1:1", NetHost::IPv4, NetNameFault::NotDottedQuad},
        {"tcp://1.2.3.0x4:1", NetHost::IPv4, NetNameFault::NotDottedQuad},
        {"tcp://256.1.1.1:1", NetHost::IPv4, NetNameFault::NotDottedQuad},
        {"tcp://1.2.3.4.5:1", NetHost::IPv4, NetNameFault::NotDottedQuad},
        {"tcp://1..3.4:1", NetHost::IPv4, NetNameFault::NotDottedQuad},
        {"tcp://a.1.2.3:1", NetHost::IPv4, NetNameFault::NotDottedQuad},
        {"tcp://1234.1.2.3:1", NetHost::IPv4, NetNameFault::NotDottedQuad},
        {"tcp://reader.lab:1", NetHost::Name, NetNameFault::None},
        {"tcp://10.lab:1", NetHost::Name, NetNameFault::None},
        {"tcp://reader-10:1", NetHost::Name, NetNameFault::None},
        {"tcp://1.2.3.4.example:1", NetHost::Name, NetNameFault::None},
        {"tcp://[::1]:1", NetHost::IPv6, NetNameFault::None},
        {"tcp://[::ffff:127.0.0.1]:1", NetHost::IPv6, NetNameFault::None},
        {"tcp://host:1x", NetHost::Name, NetNameFault::BadPort},
        {"tcp://host", NetHost::Name, NetNameFault::NoPort},
        {"tcp://[::1:1", NetHost::IPv6, NetNameFault::UnclosedBracket},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NetName parsed = {};
        // Starts at a fault that no row expects, so a parser that left it unset would fail every
        // row, including those where None is due.
        NetNameFault fault = NetNameFault::BadHost;
        const NetNameKind kind = ParseNetName(c.name, parsed, &fault);
        EXPECT_EQ(fault, c.fault);
        // The returned kind and the reported fault must agree: Network goes with None, and
        // Malformed with each of the other faults in the table.
        EXPECT_EQ(kind, c.fault == NetNameFault::None ? NetNameKind::Network : NetNameKind::Malformed);
        if (kind == NetNameKind::Network) {
            EXPECT_EQ(parsed.hostKind, c.kind);
        }
        // The text is empty exactly when there is no fault, so each refusal has words to show.
        EXPECT_EQ(*NetNameFaultText(fault) == '\0', c.fault == NetNameFault::None);
    }
}

TEST(NetName, AHostLongerThanADnsNameIsRefused)
{
    NetName parsed = {};
    // The two names differ only by one letter in the host and so sit on either side of the limit:
    // kMaxHostLength characters are still accepted, one more is not.
    const std::string longest = "tcp://" + std::string(kMaxHostLength, 'a') + ":1";
    EXPECT_EQ(ParseNetName(longest.c_str(), parsed), NetNameKind::Network);
    const std::string tooLong = "tcp://" + std::string(kMaxHostLength + 1, 'a') + ":1";
    EXPECT_EQ(ParseNetName(tooLong.c_str(), parsed), NetNameKind::Malformed);
}

// The stream, decoded whole: data bytes, and each event as text.
struct Decoded {
    Bytes data;
    // Events keep their order among themselves, but where they fell between the data bytes is not
    // recorded.
    std::vector<std::string> events;
};

// Any kind but Negotiation is printed as a subnegotiation, so callers must filter out None first.
// Verb and option are printed in decimal, subnegotiation bytes in hex: 253 and 44 give
// "negotiation 253 44", while the bytes 44, 101 give "sub 2C 65".
std::string Describe(const TelnetEvent &event)
{
    if (event.kind == TelnetEvent::Negotiation)
        return "negotiation " + std::to_string(event.verb) + " " + std::to_string(event.option);
    return "sub " + Hex(Bytes(event.bytes, event.bytes + event.length)) + (event.truncated ? " truncated" : "");
}

// Feeds `stream` in pieces of `piece` bytes, as reads might split it.
Decoded Decode(const Bytes &stream, std::size_t piece)
{
    // One decoder serves the whole stream, since a command cut by a piece boundary can be
    // completed only from the state kept between calls.
    TelnetDecoder decoder;
    Decoded out;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        // The last piece may be shorter: 12 bytes in pieces of 5 are read as 5, 5 and 2.
        const std::size_t count = std::min(piece, stream.size() - at);
        std::size_t used = 0;
        // A call has room to report one event, so a piece holding several needs several calls,
        // each resuming after the bytes already used. The loop ends only if each call consumes at
        // least one byte.
        while (used < count) {
            // The decoder is not told this size, so a piece must not decode to more than 4096
            // bytes. The streams here stay below 50.
            std::uint8_t data[4096];
            std::size_t dataCount = 0;
            TelnetEvent event;
            used += TelnetDecode(decoder, stream.data() + at + used, count - used, data, dataCount, event);
            out.data.insert(out.data.end(), data, data + dataCount);
            if (event.kind != TelnetEvent::None)
                out.events.push_back(Describe(event));
        }
    }
    return out;
}

struct DecodeCase {
    const char *behaviour;
    Bytes stream;
    Bytes data;
    std::vector<std::string> events;
};

TEST(TelnetDecoder, CommandsAreTakenOutWhereverAReadSplitsThem)
{
    const DecodeCase cases[] = {
        {"plain data passes", {0x02, 0x00, 0x01, 0x00, 0x01}, {0x02, 0x00, 0x01, 0x00, 0x01}, {}},
        {"a doubled 0xFF is one data byte", {0x02, 0xFF, 0xFF, 0x03}, {0x02, 0xFF, 0x03}, {}},
        {"a negotiation is reported", {0x41, 255, 253, 44, 0x42}, {0x41, 0x42}, {"negotiation 253 44"}},
        {"a COM port answer is reported",
         {0x02, 255, 250, 44, 101, 0, 0, 0x25, 0x80, 255, 240, 0x03},
         {0x02, 0x03},
         {"sub 2C 65 00 00 25 80"}},
        {"0xFF inside a subnegotiation is doubled",
         {255, 250, 44, 101, 255, 255, 1, 255, 240},
         {},
         {"sub 2C 65 FF 01"}},
        {"two-byte commands carry nothing", {0x01, 255, 241, 255, 249, 255, 242, 0x02}, {0x01, 0x02}, {}},
        {"a stray SE is dropped", {0x01, 255, 240, 0x02}, {0x01, 0x02}, {}},
        {"a subnegotiation broken off by a command keeps the command",
         {255, 250, 44, 1, 2, 255, 251, 3, 0x07},
         {0x07},
         {"negotiation 251 3"}},
        {"an empty subnegotiation names nothing", {255, 250, 255, 240, 0x09}, {0x09}, {}},
        {"an overlong subnegotiation is consumed to its end",
         [] {
             // The content is 42 bytes: 44, 0 and 40 times 'x'. The expected event keeps the first
             // 16 of them (2C 00 and fourteen 78) and is marked truncated; the other 26 must be
             // swallowed without leaking into the data, where only the closing 05 may appear.
             Bytes b = {255, 250, 44, 0};
             b.insert(b.end(), 40, 'x');
             b.insert(b.end(), {255, 240, 0x05});
             return b;
         }(),
         {0x05},
         {"sub 2C 00 78 78 78 78 78 78 78 78 78 78 78 78 78 78 truncated"}},
    };
    for (const DecodeCase &c : cases) {
        // Piece sizes run from one byte to the whole stream. Size n puts its first boundary after
        // byte n, so each position in the stream is split at least once, including between 255 and
        // the byte that completes it.
        for (std::size_t piece = 1; piece <= c.stream.size(); ++piece) {
            SCOPED_TRACE(std::string(c.behaviour) + ", read " + std::to_string(piece) + " bytes at a time");
            const Decoded out = Decode(c.stream, piece);
            EXPECT_EQ(Hex(out.data), Hex(c.data));
            EXPECT_EQ(out.events, c.events);
        }
    }
}

TEST(TelnetEncoder, DataAndCommandsDoubleEveryFF)
{
    const Bytes frame = {0x02, 0x00, 0x07, 0x35, 0xFF, 0xFF, 0x00, 0xFF};
    // Room for the worst case, in which each byte is 0xFF and doubles. The returned count then
    // trims it: 8 bytes with three 0xFF become 11.
    Bytes out(2 * frame.size());
    out.resize(TelnetEncodeData(frame.data(), frame.size(), out.data()));
    EXPECT_EQ(Hex(out), "02 00 07 35 FF FF FF FF 00 FF FF");
    // Decoding one byte at a time also separates the two halves of each doubled 0xFF.
    EXPECT_EQ(Hex(Decode(out, 1).data), Hex(frame)) << "the decoder gives back what the encoder took";

    // The value ends in 0xFF so that its doubled byte stands right before the closing FF F0, where
    // a missing double would be read as part of the end marker.
    const std::uint8_t rate[4] = {0x00, 0x01, 0xC2, 0xFF};
    // Six bytes frame the value, FF FA 2C 01 before it and FF F0 after it, and each value byte may
    // double: at most 14 here, of which 11 are used.
    Bytes command(6 + 2 * sizeof rate);
    command.resize(TelnetEncodeComPort(COM_PORT_SET_BAUDRATE, rate, sizeof rate, command.data()));
    EXPECT_EQ(Hex(command), "FF FA 2C 01 00 01 C2 FF FF FF F0");
}

struct NegotiationCase {
    const char *behaviour;
    std::uint8_t verb;
    std::uint8_t option;
    const char *answer;  // empty: none is due
};

TEST(TelnetOptions, EachRequestIsAnsweredOnceAndNoConfirmationAtAll)
{
    TelnetOptions options;
    Bytes opening(kTelnetOpeningSize);
    opening.resize(TelnetOpen(options, opening.data()));
    // Five commands of three bytes: WILL for options 44, 0 and 3, then DO for 0 and 3. The table
    // below is the server's side of this exchange.
    EXPECT_EQ(Hex(opening), "FF FB 2C FF FB 00 FF FB 03 FF FD 00 FF FD 03");
    // In order, on the one negotiation state.
    const NegotiationCase cases[] = {
        {"the server's DO confirms our WILL", TELNET_DO, TELNET_COM_PORT, ""},
        {"a second DO changes nothing", TELNET_DO, TELNET_COM_PORT, ""},
        {"the server's WILL confirms our DO", TELNET_WILL, TELNET_BINARY, ""},
        {"an option we do not do is refused", TELNET_DO, 1, "FF FC 01"},
        {"and not refused again", TELNET_DO, 1, ""},
        {"an option of the server's we do not want is refused", TELNET_WILL, 1, "FF FE 01"},
        {"its DONT for what is off is no change", TELNET_DONT, 1, ""},
        {"the server turning BINARY off is acknowledged", TELNET_WONT, TELNET_BINARY, "FF FE 00"},
        {"and on again, asked by the server, agreed", TELNET_WILL, TELNET_BINARY, "FF FD 00"},
        {"suppress-go-ahead refused by the server is not answered", TELNET_DONT, TELNET_SUPPRESS_GO_AHEAD, ""},
    };
    // DO and DONT concern our side of an option, WILL and WONT the server's, and the two are
    // tracked apart. BINARY shows why the order matters: the server's WILL confirms our DO
    // silently, its WONT then changes the state and draws FF FE 00, and only after that is a new
    // WILL a request that draws FF FD 00.
    for (const NegotiationCase &c : cases) {
        SCOPED_TRACE(c.behaviour);
        std::uint8_t answer[3];
        const bool due = TelnetAnswer(options, c.verb, c.option, answer);
        // The answer buffer is read only when an answer is due, as nothing has filled it before
        // the call.
        EXPECT_EQ(due ? Hex(Bytes(answer, answer + 3)) : "", c.answer);
    }
    EXPECT_TRUE(TelnetLocalOn(options, TELNET_COM_PORT));
    EXPECT_TRUE(TelnetLocalRefused(options, TELNET_SUPPRESS_GO_AHEAD));
}

TEST(TelnetOptions, AServerRefusingTheComPortOptionIsRecorded)
{
    TelnetOptions options;
    std::uint8_t opening[kTelnetOpeningSize], answer[3];
    // The opening must come first: it makes the offer that the DONT below turns down.
    TelnetOpen(options, opening);
    EXPECT_FALSE(TelnetAnswer(options, TELNET_DONT, TELNET_COM_PORT, answer)) << "a refusal is not answered";
    EXPECT_FALSE(TelnetLocalOn(options, TELNET_COM_PORT));
    // The refusal is checked as a state of its own, beside the option merely not being on.
    EXPECT_TRUE(TelnetLocalRefused(options, TELNET_COM_PORT));
}

}  // namespace
