// Where card events are posted: each webhook's URL, the events it takes, its shared secret and, for a receiver
// whose certificate a private CA signs, that CA.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quelt::gateway {

struct WebhookSetting {
    std::string url;  // as given: https://HOST[:PORT]/PATH (http:// only to a loopback host)
    bool tls = true;
    std::string host;
    std::uint16_t port = 443;
    std::string target = "/";  // the path and query
    std::vector<std::string> events{"card.arrived", "card.left"};
    std::string secretFile;  // its first line signs every body
    std::string caFile;      // else the system's CAs
    unsigned queue = 256;    // the events waiting at most; past it, each is dropped and counted
};

// The events a webhook may take.
const std::vector<std::string> &WebhookEvents();

// "webhooks": [{"url": ..., "events": [...], "secret_file": ..., "ca_file": ..., "queue": N}]; throws
// SettingsError.
std::vector<WebhookSetting> ParseWebhooks(const nlohmann::json &config, const std::string &where);

// "https://hooks.example/in", "http://127.0.0.1:8080/x" into `setting`: no user or password in it, no fragment,
// plain http only to a loopback host (the events would cross the network unencrypted). Throws SettingsError.
void ParseWebhookUrl(const std::string &text, WebhookSetting &setting);

// Refuses a webhook without a secret file, with no event or one it does not know, a queue of 0 or past 100000,
// or a CA file for plain http; reads the secret file as the sender will (ReadSecretFile) and the CA file within
// its bound. Throws SettingsError.
void CheckWebhooks(const std::vector<WebhookSetting> &webhooks);

// The URL as it may be logged: the scheme, host, port and path, without the query (which may carry a token).
std::string LoggableUrl(const WebhookSetting &setting);

}  // namespace quelt::gateway
