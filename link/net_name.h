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

struct NetName {
    NetScheme scheme;
    char host[kMaxHostLength + 1];  // without the brackets of an IPv6 address
    char service[6];                // the port in decimal, 1 to 65535, as the resolver takes it
};

enum class NetNameKind { NotNetwork, Network, Malformed };

// NotNetwork: the name has none of the schemes (a serial device or USB). Network: `parsed` holds the host and the
// port. Malformed: a network scheme with no port, port 0 or above 65535, an empty or overlong host, an unclosed
// bracket, or anything after the port.
NetNameKind ParseNetName(const char *name, NetName &parsed);

}  // namespace quelt
