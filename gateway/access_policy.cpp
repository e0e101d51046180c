/*
 * Decides whether a request may use the gateway, from its Host, Origin, Authorization and
 * WebSocket subprotocol headers. The constructor puts the configured names and origins in lower
 * case once, and the const checks bring each header to the same form before an exact comparison.
 * The token is kept only as a SHA-256 digest. Each check answers for itself alone, so a caller has
 * to combine them.
 */
#include "access_policy.h"

#include <algorithm>
#include <cctype>

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace quelt::gateway {

namespace {

std::string Lower(std::string_view text)
{
    std::string lower(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7F can be.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The name of a Host header without its port, lower case, without a final dot; IPv6 keeps its brackets off.
std::string HostName(std::string_view host)
{
    // "Box.Local.:8443" gives "box.local" and "[::1]:8080" gives "::1". A malformed bracket form
    // gives the empty name, which HostAllowed refuses.
    host = Trim(host);
    if (!host.empty() && host.front() == '[') {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            return "";
        std::string_view after = host.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            return "";
        return Lower(host.substr(1, close - 1));
    }
    std::size_t colon = host.find(':');
    std::string name = Lower(host.substr(0, colon));
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

std::string Digest(std::string_view text)
{
    // The digest has a fixed size whatever the token's length, so TokenMatches compares equal
    // lengths.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
    return std::string(reinterpret_cast<const char *>(digest), sizeof digest);
}

}  // namespace

AccessPolicy::AccessPolicy(const Settings &settings, std::string token, std::string machineName)
{
    // The wildcard addresses mean every interface and are no name a client would ask for, so they
    // are not added.
    if (settings.listenHost != "0.0.0.0" && settings.listenHost != "::")
        names_.push_back(Lower(settings.listenHost));
    if (!machineName.empty())
        names_.push_back(Lower(machineName));
    for (const std::string &name : settings.serverNames)
        names_.push_back(HostName(name));
    for (const std::string &origin : settings.allowOrigins)
        origins_.push_back(Lower(origin));
    if (!token.empty())
        tokenDigest_ = Digest(token);
}

bool AccessPolicy::HostAllowed(std::string_view host) const
{
    std::string name = HostName(host);
    if (name.empty())
        return false;
    return IsLoopbackName(name) || std::find(names_.begin(), names_.end(), name) != names_.end();
}

bool AccessPolicy::OriginAllowed(std::optional<std::string_view> origin, std::string_view host, bool tls) const
{
    // Clients other than browsers commonly send no Origin, so its absence is no refusal.
    if (!origin)
        return true;
    std::string asked = Lower(Trim(*origin));
    if (asked == Lower(std::string(tls ? "https://" : "http://") + std::string(Trim(host))))
        return true;
    return std::find(origins_.begin(), origins_.end(), asked) != origins_.end();
}

bool AccessPolicy::TokenMatches(std::string_view token) const
{
    std::string digest = Digest(token);
    // Takes the same time wherever the first difference lies, unlike ==.
    return CRYPTO_memcmp(digest.data(), tokenDigest_.data(), digest.size()) == 0;
}

bool AccessPolicy::TokenPresented(std::string_view authorization, std::string_view protocols) const
{
    authorization = Trim(authorization);
    constexpr std::string_view bearer = "Bearer ";
    if (authorization.size() > bearer.size() && Lower(authorization.substr(0, bearer.size())) == "bearer " &&
        TokenMatches(Trim(authorization.substr(bearer.size()))))
        return true;
    // Browser scripts cannot set Authorization on a WebSocket, so the token may also come as a
    // subprotocol entry, in base64url because such an entry cannot hold arbitrary characters.
    for (std::string_view entry : HeaderList(protocols)) {
        if (entry.substr(0, kBearerSubprotocolPrefix.size()) != kBearerSubprotocolPrefix)
            continue;
        std::optional<std::string> token = DecodeBase64Url(entry.substr(kBearerSubprotocolPrefix.size()));
        if (token && TokenMatches(*token))
            return true;
    }
    return false;
}

std::vector<std::string_view> HeaderList(std::string_view value)
{
    // The entries are views into the caller's text, which must outlive them. Empty ones are
    // dropped: "a, ,b" gives "a" and "b".
    std::vector<std::string_view> entries;
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        std::string_view entry = Trim(value.substr(0, comma));
        if (!entry.empty())
            entries.push_back(entry);
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    return entries;
}

bool Offers(std::string_view protocols, std::string_view protocol)
{
    std::vector<std::string_view> entries = HeaderList(protocols);
    return std::find(entries.begin(), entries.end(), protocol) != entries.end();
}

std::optional<std::string> DecodeBase64Url(std::string_view text)
{
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '-')
            return 62;
        if (c == '_')
            return 63;
        return -1;
    };
    // One character left over carries 6 bits, too few for a byte. Padding is not accepted either,
    // as '=' has no value.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string bytes;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0)
            return std::nullopt;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        // At most one byte is complete per character: "TWE" gives 'M' after the W and 'a' after
        // the E, and the 2 bits left are dropped.
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return bytes;
}

}  // namespace quelt::gateway
