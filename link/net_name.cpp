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

}  // namespace

NetNameKind ParseNetName(const char *name, NetName &parsed)
{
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
            return NetNameKind::Malformed;
        colon = hostEnd + 1;
    } else {
        // Without brackets a host holds no colon, so the first one ends it.
        colon = rest;
        while (*colon != '\0' && *colon != ':')
            ++colon;
        if (*colon != ':')
            return NetNameKind::Malformed;
        hostEnd = colon;
    }
    if (!CopyHost(hostStart, hostEnd, parsed.host) || !ParseService(colon + 1, parsed.service))
        return NetNameKind::Malformed;
    return NetNameKind::Network;
}

}  // namespace quelt
