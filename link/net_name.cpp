#include "link/net_name.h"

namespace quelt {
namespace {

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Scheme names are case-insensitive; returns the text after "://", or null when `name` does not start so.
const char *AfterScheme(const char *name, const char *scheme)
{
    for (; *scheme != '\0'; ++scheme, ++name)
        if (Lower(*name) != *scheme)
            return nullptr;
    return name;
}

struct SchemeEntry {
    const char *prefix;
    NetScheme scheme;
};

constexpr SchemeEntry kSchemes[] = {
    {"tcp://", NetScheme::Tcp},
    {"socket://", NetScheme::Tcp},
    {"rfc2217://", NetScheme::Rfc2217},
};

// One to five decimal digits to the end of the text, of a value from 1 to 65535.
bool ParseService(const char *text, char (&service)[6])
{
    std::uint32_t value = 0;
    std::size_t digits = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || digits == 5)
            return false;
        value = value * 10 + static_cast<std::uint32_t>(*p - '0');
        service[digits++] = *p;
    }
    service[digits] = '\0';
    return digits > 0 && value >= 1 && value <= 65535;
}

bool CopyHost(const char *from, const char *to, char (&host)[kMaxHostLength + 1])
{
    const std::size_t length = static_cast<std::size_t>(to - from);
    if (length == 0 || length > kMaxHostLength)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        // A host never holds these; a resolver must not be handed them either.
        if (from[i] == '/' || from[i] == '@' || from[i] == '[' || from[i] == ']' || from[i] == ' ' ||
            static_cast<unsigned char>(from[i]) < 0x20)
            return false;
        host[i] = from[i];
    }
    host[length] = '\0';
    return true;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A host whose last label is all digits, or starts as a hexadecimal number does, is meant as an IPv4 address: no
// DNS name ends so.
bool LooksNumeric(const char *host)
{
    const char *label = host;
    for (const char *p = host; *p != '\0'; ++p)
        if (*p == '.')
            label = p + 1;
    if (label[0] == '0' && (label[1] == 'x' || label[1] == 'X'))
        return true;
    if (*label == '\0')
        return false;
    for (const char *p = label; *p != '\0'; ++p)
        if (!IsDigit(*p))
            return false;
    return true;
}

// Four decimal numbers from 0 to 255, as inet_pton takes them; a leading zero is told apart, as it is the one a
// person writes meaning decimal.
NetNameFault CheckDottedQuad(const char *host)
{
    const char *p = host;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.')
            return NetNameFault::NotDottedQuad;
        const char *start = p;
        std::uint32_t value = 0;
        while (IsDigit(*p) && p - start < 4)
            value = value * 10 + static_cast<std::uint32_t>(*p++ - '0');
        if (p == start || p - start > 3 || value > 255)
            return NetNameFault::NotDottedQuad;
        if (*start == '0' && p - start > 1)
            return NetNameFault::LeadingZero;
    }
    return *p == '\0' ? NetNameFault::None : NetNameFault::NotDottedQuad;
}

NetNameKind Refuse(NetNameFault reason, NetNameFault *fault)
{
    if (fault != nullptr)
        *fault = reason;
    return NetNameKind::Malformed;
}

}  // namespace

const char *NetNameFaultText(NetNameFault fault)
{
    switch (fault) {
    case NetNameFault::None:
        return "";
    case NetNameFault::NoPort:
        return "no port: the name is SCHEME://HOST:PORT";
    case NetNameFault::BadPort:
        return "the port must be a number from 1 to 65535, with nothing after it";
    case NetNameFault::BadHost:
        return "the host is empty, too long, or holds a character no host name has";
    case NetNameFault::UnclosedBracket:
        return "an IPv6 address is written in brackets, followed by a colon and the port: [ADDRESS]:PORT";
    case NetNameFault::NotDottedQuad:
        return "an IPv4 address is four decimal numbers from 0 to 255 separated by dots";
    case NetNameFault::LeadingZero:
        return "an IPv4 address with a leading zero in a part: resolvers read it as octal (010 is 8), another "
               "host; write the parts without leading zeros";
    }
    return "";
}

NetNameKind ParseNetName(const char *name, NetName &parsed, NetNameFault *fault)
{
    if (fault != nullptr)
        *fault = NetNameFault::None;
    const char *rest = nullptr;
    for (const SchemeEntry &entry : kSchemes) {
        rest = AfterScheme(name, entry.prefix);
        if (rest != nullptr) {
            parsed.scheme = entry.scheme;
            break;
        }
    }
    if (rest == nullptr)
        return NetNameKind::NotNetwork;

    const char *hostEnd = nullptr;
    const char *colon = nullptr;
    const char *hostStart = rest;
    if (*rest == '[') {
        hostStart = rest + 1;
        hostEnd = hostStart;
        while (*hostEnd != '\0' && *hostEnd != ']')
            ++hostEnd;
        if (*hostEnd != ']' || hostEnd[1] != ':')
            return Refuse(NetNameFault::UnclosedBracket, fault);
        colon = hostEnd + 1;
    } else {
        // Without brackets a host holds no colon, so the first one ends it.
        colon = rest;
        while (*colon != '\0' && *colon != ':')
            ++colon;
        if (*colon != ':')
            return Refuse(NetNameFault::NoPort, fault);
        hostEnd = colon;
    }
    if (!CopyHost(hostStart, hostEnd, parsed.host))
        return Refuse(NetNameFault::BadHost, fault);
    if (!ParseService(colon + 1, parsed.service))
        return Refuse(NetNameFault::BadPort, fault);
    parsed.hostKind = hostStart != rest           ? NetHost::IPv6
                      : LooksNumeric(parsed.host) ? NetHost::IPv4
                                                  : NetHost::Name;
    if (parsed.hostKind == NetHost::IPv4) {
        const NetNameFault quad = CheckDottedQuad(parsed.host);
        if (quad != NetNameFault::None)
            return Refuse(quad, fault);
    }
    return NetNameKind::Network;
}

}  // namespace quelt
