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
    // The topic filters an answer's response topic must match; never one under the prefix or starting with '$',
    // whatever they say.
    std::vector<std::string> responseTopics{"replies/#"};
};

// The broker user that reader `reader`'s connection logs in as: USER/READER, one user per connection, so that
// a broker that takes each client's id from its user name (Mosquitto's use_username_as_clientid) lets no other
// user take a reader's connection over. Empty without a user.
std::string ReaderUser(const MqttSettings &settings, const std::string &reader);

// "mqtt://broker", "mqtts://gate-7@broker.example:8884", "mqtt://[::1]:1883" into `settings` (the port 1883
// or 8883 when left out). Throws SettingsError.
void ParseMqttUrl(const std::string &text, MqttSettings &settings);

// Refuses a prefix or reader name that is no plain topic path (empty levels, wildcards, a leading '$'), a
// response topic filter that is no filter or does not name its first level, and a CA file without TLS. Throws
// SettingsError.
void CheckMqttSettings(const MqttSettings &settings, const std::vector<std::string> &readerNames);

}  // namespace quelt::gateway
