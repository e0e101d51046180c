/*
 * Turns a broker address into its parts and refuses settings the MQTT side could not work with,
 * before any connection is made. ParseMqttUrl fills the scheme, user, host and port of an
 * MqttSettings; CheckMqttSettings then looks at the whole, and since its CA file rule reads the
 * tls flag, the address must be parsed first. Both report a refusal by throwing SettingsError.
 * Topic checks rest on two helpers: one for names without wildcards, one for filters that may have
 * them below the first level.
 */
#include "gateway/mqtt_settings.h"

#include <algorithm>
#include <cctype>

#include "gateway/settings.h"

namespace quelt::gateway {

namespace {

bool IsDecimal(const std::string &text)
{
    // Five digits reach 99999 at most, so std::stoul on accepted text can neither throw nor
    // overflow; the caller still checks the range.
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A topic level or path of them that names one thing: no wildcard, no empty level, no control byte.
bool IsPlainTopic(const std::string &topic)
{
    if (topic.empty() || topic.front() == '/' || topic.back() == '/' || topic.front() == '$' ||
        topic.find("//") != std::string::npos)
        return false;
    // The bytes are taken as unsigned, so those of UTF-8 sequences (0x80 and up) do not compare as
    // below 0x20 and pass.
    return std::none_of(topic.begin(), topic.end(),
                        [](unsigned char c) { return c == '+' || c == '#' || c < 0x20 || c == 0x7F; });
}

// A topic filter whose first level is named (not a wildcard, not '$'): '+' only as a whole level, '#' only as
// the whole last one, no empty level.
bool IsNamedFilter(const std::string &filter)
{
    if (filter.empty() || filter.front() == '$' || filter.front() == '+' || filter.front() == '#' ||
        filter.back() == '/' || filter.front() == '/' || filter.find("//") != std::string::npos)
        return false;
    std::size_t start = 0;
    // One level per round: "replies/+/x" gives "replies", "+" and "x". After the last level, end
    // is the filter's size, so start goes one past it and the loop ends.
    while (start <= filter.size()) {
        std::size_t end = filter.find('/', start);
        if (end == std::string::npos)
            end = filter.size();
        const std::string level = filter.substr(start, end - start);
        const bool last = end == filter.size();
        // A wildcard must be its level's only character: "replies/a+" is refused here, "replies/+"
        // passes.
        if (level.size() > 1 && level.find_first_of("+#") != std::string::npos)
            return false;
        if (level == "#" && !last)
            return false;
        if (std::any_of(level.begin(), level.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
            return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::string ReaderUser(const MqttSettings &settings, const std::string &reader)
{
    return settings.user.empty() ? std::string() : settings.user + "/" + reader;
}

void ParseMqttUrl(const std::string &text, MqttSettings &settings)
{
    const std::string what = "--mqtt " + text + ": ";
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        settings.tls = false;
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        settings.tls = true;
        rest = text.substr(8);
    } else {
        throw SettingsError(what + "expected mqtt://[USER@]HOST[:PORT] or mqtts://...");
    }
    if (rest.find('/') != std::string::npos || rest.find('?') != std::string::npos)
        throw SettingsError(what + "a broker address has no path");
    // The last '@' separates user from host, so a user may contain one: "a@b@host" gives user
    // "a@b" and host "host".
    std::size_t at = rest.rfind('@');
    settings.user.clear();
    if (at != std::string::npos) {
        settings.user = rest.substr(0, at);
        rest = rest.substr(at + 1);
        if (settings.user.empty())
            throw SettingsError(what + "an empty user name");
        if (settings.user.find(':') != std::string::npos)
            throw SettingsError(what + "a password does not go in the address: give a password file");
    }
    std::string portText;
    // Brackets keep an IPv6 address's colons apart from the port's: "[::1]:1883" gives host "::1"
    // and port text "1883".
    if (!rest.empty() && rest.front() == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string::npos)
            throw SettingsError(what + "an IPv6 address without its closing bracket");
        settings.host = rest.substr(1, close - 1);
        std::string after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            throw SettingsError(what + "expected :PORT after the address");
        portText = after.empty() ? "" : after.substr(1);
        if (!after.empty() && portText.empty())
            throw SettingsError(what + "an empty port");
    } else {
        std::size_t colon = rest.find(':');
        // Without a colon the position is npos, and substr takes all of the rest as the host.
        settings.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty())
                throw SettingsError(what + "an empty port");
        }
    }
    if (settings.host.empty())
        throw SettingsError(what + "no host");
    // Set from the scheme every time, so a port left in the settings from before does not survive
    // an address without one.
    settings.port = settings.tls ? 8883 : 1883;
    if (!portText.empty()) {
        // Text that is no decimal number becomes 0 and so fails the same range check as a real 0
        // or 70000.
        unsigned long port = IsDecimal(portText) ? std::stoul(portText) : 0;
        if (port == 0 || port > 65535)
            throw SettingsError(what + "the port must be 1 to 65535");
        settings.port = static_cast<std::uint16_t>(port);
    }
    // Stored only once the whole address has passed; the other fields are written along the way,
    // so after a throw they may be partly changed.
    settings.url = text;
}

void CheckMqttSettings(const MqttSettings &settings, const std::vector<std::string> &readerNames)
{
    if (!IsPlainTopic(settings.prefix))
        throw SettingsError("--mqtt-prefix " + settings.prefix +
                            ": a topic path without wildcards, empty levels or a leading $ or /");
    // A plain topic may have several levels, but a reader's name must be just one, hence the extra
    // test for '/'.
    for (const std::string &name : readerNames)
        if (!IsPlainTopic(name) || name.find('/') != std::string::npos)
            throw SettingsError("the reader name \"" + name + "\" cannot be an MQTT topic level");
    // The loop below would let an empty list through, so it is refused separately.
    if (settings.responseTopics.empty())
        throw SettingsError("mqtt.response_topics: at least one topic filter, or no answer could go anywhere");
    for (const std::string &filter : settings.responseTopics)
        if (!IsNamedFilter(filter))
            throw SettingsError("mqtt.response_topics: \"" + filter +
                                "\" is no topic filter whose first level is named (like replies/#)");
    if (!settings.caFile.empty() && !settings.tls)
        throw SettingsError("an MQTT CA file needs an mqtts:// broker");
}

}  // namespace quelt::gateway
