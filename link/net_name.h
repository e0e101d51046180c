// Network port names: tcp://HOST:PORT (a raw byte stream) and rfc2217://HOST:PORT (Telnet with the COM port
// control option); socket:// is taken as tcp://, as pyserial names it. HOST is a name, an IPv4 address or an IPv6
// address in brackets. Pure text handling: nothing is resolved or opened here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelt {

enum class NetScheme : std::uint8_t { None, Tcp, Rfc2217 };

// The longest host a name may carry: a DNS name's limit.
constexpr std::size_t kMaxHostLength = 253;

// What the host is: a name for the resolver, or an address written out, which is never looked up.
enum class NetHost : std::uint8_t { Name, IPv4, IPv6 };

struct NetName {
    NetScheme scheme;
    NetHost hostKind;
    char host[kMaxHostLength + 1];  // without the brackets of an IPv6 address
    char service[6];                // the port in decimal, 1 to 65535, as the resolver takes it
};

enum class NetNameKind { NotNetwork, Network, Malformed };

// Why a network name is malformed.
enum class NetNameFault : std::uint8_t {
    None,
    NoPort,           // no ":PORT" after the host
    BadPort,          // not 1 to 65535 in decimal digits, or something after it
    BadHost,          // empty, longer than a DNS name, or holding a character no host has
    UnclosedBracket,  // "[" without "]:" after the IPv6 address
    NotDottedQuad,    // numeric, but not four decimal numbers from 0 to 255
    LeadingZero,      // a part of an IPv4 address written with a leading zero, which resolvers read as octal
};

// NotNetwork: the name has none of the schemes (a serial device or USB). Network: `parsed` holds the host and the
// port. Malformed: a network scheme with no port, port 0 or above 65535, an empty or overlong host, an unclosed
// bracket, anything after the port, or a numeric host that is not a dotted quad of decimal numbers (resolvers
// read "010" as octal 8 and "127.1" as 127.0.0.1: such a host would reach another address than it shows);
// `fault`, when given, says which.
NetNameKind ParseNetName(const char *name, NetName &parsed, NetNameFault *fault = nullptr);
// The fault in words, for a message ("" for None).
const char *NetNameFaultText(NetNameFault fault);

}  // namespace quelt
