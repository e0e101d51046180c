// What the gateway is told to do: where it listens, its readers, who may talk to it. From the command line
// and a JSON configuration file; the checks that refuse a setting that would expose the readers unguarded.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway/home_assistant.h"
#include "gateway/mqtt_settings.h"
#include "gateway/webhook_settings.h"

namespace quelt::gateway {

struct ReaderSetting {
    std::string name;
    std::string port;
    unsigned baud = 9600;
    unsigned address = 0;
    // A card's NDEF records read with the public keys as it arrives, and carried by its card.arrived.
    bool ndefOnArrival = true;
};

struct Settings {
    std::string listenHost = "127.0.0.1";
    std::uint16_t listenPort = 8737;
    std::vector<ReaderSetting> readers;
    std::vector<std::string> allowOrigins;
    std::vector<std::string> serverNames;
    std::string tokenFile;
    std::string tlsCert;
    std::string tlsKey;
    unsigned pollMs = 200;
    unsigned maxClients = 0;  // the connections served at once; 0: DefaultMaxClients()
    unsigned pingMs = 30000;  // a WebSocket silent this long is pinged, and closed if silent as long again
    std::optional<MqttSettings> mqtt;                    // the broker of a fleet, if the gateway joins one
    std::optional<HomeAssistantSettings> homeAssistant;  // discovery on the fleet's broker
    std::vector<WebhookSetting> webhooks;                // where card events are posted
};

// A setting that cannot be used; its message says which and why.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "127.0.0.1:8737", "[::1]:0", "0.0.0.0:8737"; throws SettingsError.
void ParseListen(const std::string &text, Settings &settings);

// "front=/dev/ttyUSB0", "front=/dev/ttyUSB0:115200", "back=tcp://host:4001:9600:0": the rate and the address
// after the port, each optional for a device name, both required after a network name (whose own port is
// the first number). Throws SettingsError.
ReaderSetting ParseReader(const std::string &text);

// Whether a reader's port is a network one (tcp://, rfc2217://) rather than a device path.
bool IsNetworkPortName(const std::string &port);

// Reads a JSON configuration file into `settings` (its keys are the settings' names). With `ownerOnly` (the
// Windows service's configuration) the file is refused as a secret file is where others may read it. Throws
// SettingsError.
void LoadConfigFile(const std::string &path, Settings &settings, bool ownerOnly = false);

// Whether a host name or address is a loopback one: localhost, *.localhost, 127.0.0.0/8, ::1.
bool IsLoopbackName(std::string host);

// The connections served at once when the settings do not say: 1024, or half the process's descriptor limit
// if that is less, so that the readers, the broker and the files always find a descriptor.
unsigned DefaultMaxClients();

// Refuses settings the gateway must not run with: no reader, a name given twice, TLS half set, and a listen
// address beyond loopback without both a token file and TLS. Throws SettingsError.
void CheckSettings(const Settings &settings);

// What a token or password file may hold (its first line is the secret), and a PEM file (a certificate chain,
// a private key, a CA bundle; the system's whole bundle is some 200 KB).
constexpr std::size_t kMaxSecretFileBytes = 64 * 1024;
constexpr std::size_t kMaxPemFileBytes = 1024 * 1024;
// A configuration of a few hundred readers is some tens of kilobytes.
constexpr std::size_t kMaxConfigFileBytes = 1024 * 1024;

// The secret of a token or password file (`noun` says which): its first line, without surrounding white
// space. The file is read through the bounded reader (a regular file only, never more than the bound) and
// refused where group or others have any permission on it. Throws SettingsError for a file that cannot be
// read, is open to others, or holds no secret.
std::string ReadSecretFile(const std::string &path, const std::string &noun);

// Reads every file the settings name as the program will: the token, the MQTT password, the TLS private key
// (each refused where others may read it) and the certificate and CA files (regular files within a bound).
// CheckSettings ends with it. Throws SettingsError naming the option and the reason.
void CheckSecretFiles(const Settings &settings);

inline std::string ReadToken(const std::string &path)
{
    return ReadSecretFile(path, "token");
}

}  // namespace quelt::gateway
