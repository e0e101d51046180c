/*
 * Turns the "webhooks" list of a JSON configuration into WebhookSetting values and checks them.
 * ParseWebhooks walks the list and hands each url to ParseWebhookUrl, which splits it into scheme,
 * host, port and target. CheckWebhooks looks at what parsing leaves open: the event names, the
 * queue size and whether the files can be read, so a parsed setting may still be one it refuses. A
 * refusal leaves as a SettingsError that names the place in the list or the webhook's URL.
 */
#include "gateway/webhook_settings.h"

#include <algorithm>
#include <cctype>

#include "gateway/settings.h"
#include "mifare/file_io.h"

namespace quelt::gateway {

namespace {

using json = nlohmann::json;

// An empty array passes, as all_of holds for no elements; a webhook with no events is refused
// later, by CheckWebhooks.
std::vector<std::string> Strings(const json &value, const std::string &where)
{
    if (!value.is_array() || !std::all_of(value.begin(), value.end(), [](const json &v) { return v.is_string(); }))
        throw SettingsError(where + ": a list of strings");
    return value.get<std::vector<std::string>>();
}

std::string String(const json &value, const std::string &where)
{
    if (!value.is_string())
        throw SettingsError(where + ": a string");
    return value.get<std::string>();
}

}  // namespace

const std::vector<std::string> &WebhookEvents()
{
    static const std::vector<std::string> events{"card.arrived", "card.left", "reader.online", "reader.offline"};
    return events;
}

void ParseWebhookUrl(const std::string &text, WebhookSetting &setting)
{
    const std::string what = "webhook " + text + ": ";
    std::string rest;
    if (text.rfind("https://", 0) == 0) {
        setting.tls = true;
        rest = text.substr(8);
    } else if (text.rfind("http://", 0) == 0) {
        setting.tls = false;
        rest = text.substr(7);
    } else {
        throw SettingsError(what + "expected https://HOST[:PORT]/PATH");
    }
    // Bytes from 0x7F up are refused too, so a host name must be given in ASCII. Host and target
    // go into the request as they stand, and a line break in them would break its header apart.
    if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c >= 0x7F; }))
        throw SettingsError(what + "a URL has no space or control character");
    if (text.find('#') != std::string::npos)
        throw SettingsError(what + "a URL posted to has no fragment");
    const std::size_t slash = rest.find_first_of("/?");
    std::string authority = rest.substr(0, slash);
    setting.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (setting.target.front() == '?')
        setting.target = "/" + setting.target;
    // Looked for in the authority alone: an '@' in the path or the query is allowed.
    if (authority.find('@') != std::string::npos)
        throw SettingsError(what + "no user or password in the URL: the secret file signs each delivery");
    std::string portText;
    // The host is kept without its brackets: "[::1]:8080" gives "::1" and "8080". LoggableUrl and
    // the sender's Request put them back where the host contains a colon.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos)
            throw SettingsError(what + "an IPv6 address without its closing bracket");
        setting.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            throw SettingsError(what + "expected :PORT after the address");
        portText = after.empty() ? "" : after.substr(1);
    } else {
        // An IPv6 address without brackets does not get through: "fe80::1" splits into the host
        // "fe80" and the port text ":1", which is no number.
        const std::size_t colon = authority.find(':');
        setting.host = authority.substr(0, colon);
        portText = colon == std::string::npos ? "" : authority.substr(colon + 1);
        if (colon != std::string::npos && portText.empty())
            throw SettingsError(what + "an empty port");
    }
    if (setting.host.empty())
        throw SettingsError(what + "no host");
    setting.port = setting.tls ? 443 : 80;
    if (!portText.empty()) {
        // The length is checked before the conversion, so std::stoul cannot overflow and throw an
        // exception of its own. Text that is not a number becomes 0 and is refused with the range:
        // "99999" has five digits and fails on 65535.
        const bool digits =
            portText.size() <= 5 &&
            std::all_of(portText.begin(), portText.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
        const unsigned long port = digits ? std::stoul(portText) : 0;
        if (port == 0 || port > 65535)
            throw SettingsError(what + "the port must be 1 to 65535");
        setting.port = static_cast<std::uint16_t>(port);
    }
    if (!setting.tls && !IsLoopbackName(setting.host))
        throw SettingsError(what + "plain http only to this machine (a loopback host): use https:// so that "
                                   "the events do not cross the network unencrypted");
    setting.url = text;
}

std::vector<WebhookSetting> ParseWebhooks(const json &config, const std::string &where)
{
    if (!config.is_array())
        throw SettingsError(where + ": a list of {\"url\", \"events\", \"secret_file\"}");
    std::vector<WebhookSetting> webhooks;
    for (std::size_t i = 0; i < config.size(); ++i) {
        const std::string at = where + "[" + std::to_string(i) + "]";
        const json &hook = config[i];
        if (!hook.is_object())
            throw SettingsError(at + ": an object");
        for (const auto &entry : hook.items())
            if (entry.key() != "url" && entry.key() != "events" && entry.key() != "secret_file" &&
                entry.key() != "ca_file" && entry.key() != "queue")
                throw SettingsError(at + ": unknown key \"" + entry.key() + "\"");
        // Comes before the lookups below: on a const json, operator[] with a key that is absent is
        // undefined behaviour.
        if (!hook.contains("url") || !hook.contains("secret_file"))
            throw SettingsError(at + ": a url and a secret_file are needed");
        WebhookSetting setting;
        ParseWebhookUrl(String(hook["url"], at + ".url"), setting);
        setting.secretFile = String(hook["secret_file"], at + ".secret_file");
        // A key left out keeps the default of WebhookSetting: card.arrived and card.left, the
        // system's CAs, a queue of 256.
        if (hook.contains("events"))
            setting.events = Strings(hook["events"], at + ".events");
        if (hook.contains("ca_file"))
            setting.caFile = String(hook["ca_file"], at + ".ca_file");
        if (hook.contains("queue")) {
            // Refuses -1 and 2.5; a 0 gets through here and is refused by CheckWebhooks.
            if (!hook["queue"].is_number_unsigned())
                throw SettingsError(at + ".queue: a number of events");
            setting.queue = hook["queue"].get<unsigned>();
        }
        webhooks.push_back(setting);
    }
    return webhooks;
}

void CheckWebhooks(const std::vector<WebhookSetting> &webhooks)
{
    for (const WebhookSetting &hook : webhooks) {
        const std::string what = "webhook " + LoggableUrl(hook) + ": ";
        if (hook.events.empty())
            throw SettingsError(what + "no event to post");
        for (const std::string &event : hook.events)
            if (std::find(WebhookEvents().begin(), WebhookEvents().end(), event) == WebhookEvents().end())
                throw SettingsError(what + "unknown event \"" + event +
                                    "\" (card.arrived, card.left, reader.online, reader.offline)");
        if (hook.queue == 0 || hook.queue > 100000)
            throw SettingsError(what + "a queue of 1 to 100000 events");
        if (hook.secretFile.empty())
            throw SettingsError(what + "a secret_file is needed");
        if (!hook.caFile.empty() && !hook.tls)
            throw SettingsError(what + "a CA file needs an https:// URL");
        // Called for its exceptions; the secret is read again when the sender is built.
        ReadSecretFile(hook.secretFile, "webhook secret");
        if (!hook.caFile.empty()) {
            try {
                // The content is not looked at: a file that holds no certificate passes here and
                // fails when WebhookSender loads it.
                std::string content = mifare::ReadFile(hook.caFile, {kMaxPemFileBytes, "a CA file", true, false});
            } catch (const mifare::FileError &error) {
                throw SettingsError(what + "ca_file: " + error.what());
            }
        }
    }
}

std::string LoggableUrl(const WebhookSetting &setting)
{
    const bool v6 = setting.host.find(':') != std::string::npos;
    return std::string(setting.tls ? "https://" : "http://") + (v6 ? "[" + setting.host + "]" : setting.host) +
           ":" + std::to_string(setting.port) + setting.target.substr(0, setting.target.find('?'));
}

}  // namespace quelt::gateway
