// Where the gateway meets its fleet: the broker, the topic prefix, and the credentials and CA for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quelt::gateway {

struct MqttSettings {
    std::string url;  // as given, without a password: mqtt[s]://[USER@]HOST[:PORT]
    bool tls = false;
    std::string user;
    std::string host;
    std::uint16_t port = 1883;
    std::string prefix = "quelt";
    std::string passwordFile;  // the password's first line; a password never goes on a command line
    std::string caFile;        // the CA that signs the broker's certificate (mqtts), else the system's
};

// "mqtt://broker", "mqtts://gate-7@broker.example:8884", "mqtt://[::1]:1883" into `settings` (the port 1883
// or 8883 when left out). Throws SettingsError.
void ParseMqttUrl(const std::string &text, MqttSettings &settings);

// Refuses a prefix or reader name that is no plain topic path (empty levels, wildcards, a leading '$') and a
// CA file without TLS. Throws SettingsError.
void CheckMqttSettings(const MqttSettings &settings, const std::vector<std::string> &readerNames);

}  // namespace quelt::gateway
