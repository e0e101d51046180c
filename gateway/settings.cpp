/*
 * Turns command-line option text and a JSON configuration file into a Settings, then refuses
 * combinations the gateway should not start with. The parsers write into the Settings they are
 * given and judge little beyond their own value, so the order in which options and file are
 * applied decides which one wins. CheckSettings belongs after all of them, because its rules
 * compare settings with each other; it ends by opening the secret and certificate files. Bad input
 * is reported by throwing SettingsError, with text that names the option, key or file at fault.
 */
#include "settings.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <nlohmann/json.hpp>

#include "gateway/bounded_json.h"
#include "mifare/file_io.h"

namespace quelt::gateway {

namespace {

using json = nlohmann::json;

// A decimal number within [low, high], all of `text`; false for anything else.
bool ParseNumber(const std::string &text, unsigned long low, unsigned long high, unsigned long &value)
{
    // Digits only, because std::stoul by itself would also take leading blanks, a sign, or
    // trailing text such as "80x". Ten digits are enough for 4294967295, the largest bound used
    // here.
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        return false;
    // Written before the range test, so a caller may rely on `value` only after a true return.
    value = std::stoul(text);
    return value >= low && value <= high;
}

std::string Lower(std::string text)
{
    // The unsigned char parameter matters: std::tolower is undefined for a negative char, which
    // bytes above 127 are where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

template <typename T> T Get(const json &value, const char *key, const std::string &where)
{
    // A missing key (thrown by at) and a value of another type (thrown by get) both derive from
    // json::exception, so one handler turns either into a SettingsError that says where. Optional
    // keys are therefore tested with contains before the call.
    try {
        return value.at(key).get<T>();
    } catch (const json::exception &) {
        throw SettingsError(where + ": \"" + key + "\" is missing or of the wrong type");
    }
}

void CheckKeys(const json &object, std::initializer_list<const char *> known, const std::string &where)
{
    // Tested first, since a list or a plain value has no named keys to compare. Refusing unknown
    // keys makes a misspelt setting stop the load instead of being silently ignored.
    if (!object.is_object())
        throw SettingsError(where + ": an object was expected");
    for (const auto &item : object.items())
        if (std::none_of(known.begin(), known.end(), [&](const char *key) { return item.key() == key; }))
            throw SettingsError(where + ": unknown setting \"" + item.key() + "\"");
}

}  // namespace

bool IsNetworkPortName(const std::string &port)
{
    return port.rfind("tcp://", 0) == 0 || port.rfind("rfc2217://", 0) == 0;
}

void ParseListen(const std::string &text, Settings &settings)
{
    // The last colon separates the port: "[::1]:8080" gives "[::1]" and "8080", and the brackets
    // then come off. Unbracketed "::1:8080" leaves the host "::1", whose colons make it ambiguous,
    // so it is cleared and refused below.
    std::size_t colon = text.rfind(':');
    std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
    unsigned long port = 0;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos)
        host.clear();  // an IPv6 address must be in brackets
    // The empty host is tested first, which also covers text without any colon. Port 0 is allowed
    // and lets the system choose one. Settings are assigned only after this check, so a refused
    // text changes nothing.
    if (host.empty() || !ParseNumber(text.substr(colon + 1), 0, 65535, port))
        throw SettingsError("--listen " + text + ": expected HOST:PORT, an IPv6 address in brackets");
    settings.listenHost = host;
    settings.listenPort = static_cast<std::uint16_t>(port);
}

ReaderSetting ParseReader(const std::string &text)
{
    const std::string what = "--reader " + text;
    // The first equals sign ends the name, so a port may contain further ones, but a name cannot.
    std::size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size())
        throw SettingsError(what + ": expected NAME=PORT[:BAUD[:ADDRESS]]");
    ReaderSetting reader;
    reader.name = text.substr(0, equals);
    std::string rest = text.substr(equals + 1);
    // The rate and the address come off the end: up to two numbers after a device name, exactly two after a
    // network name, whose own HOST:PORT stays.
    bool network = IsNetworkPortName(rest);
    std::vector<std::string> numbers;
    // Works from the right and inserts at the front, so the order stays rate, address:
    // "/dev/ttyUSB0:115200:3" gives {"115200", "3"} and leaves "/dev/ttyUSB0". The wide range is
    // deliberate: a number too large for a rate or address is still split off here and gets its
    // own error below, instead of staying in the port name.
    while (numbers.size() < 2) {
        std::size_t colon = rest.rfind(':');
        unsigned long ignored = 0;
        if (colon == std::string::npos || !ParseNumber(rest.substr(colon + 1), 0, 4294967295ul, ignored))
            break;
        numbers.insert(numbers.begin(), rest.substr(colon + 1));
        rest = rest.substr(0, colon);
    }
    if (network && (numbers.size() != 2 || rest.find(':', rest.find("://") + 3) == std::string::npos))
        throw SettingsError(what +
                            ": a network port spells its rate and address: NAME=tcp://HOST:PORT:BAUD:ADDRESS");
    unsigned long value = 0;
    // A rate or address that was not given keeps the default of ReaderSetting. An address cannot
    // be given without a rate, as a single number is always read as the rate.
    if (!numbers.empty()) {
        if (!ParseNumber(numbers[0], 1, 4000000, value))
            throw SettingsError(what + ": the rate must be a number of baud");
        reader.baud = static_cast<unsigned>(value);
    }
    if (numbers.size() > 1) {
        if (!ParseNumber(numbers[1], 0, 255, value))
            throw SettingsError(what + ": the address must be 0 to 255");
        reader.address = static_cast<unsigned>(value);
    }
    reader.port = rest;
    // Reached by text such as "a=:9600", which passes the first check but has nothing left once
    // the number is taken off.
    if (reader.port.empty())
        throw SettingsError(what + ": no port");
    return reader;
}

void LoadConfigFile(const std::string &path, Settings &settings, bool ownerOnly)
{
    // Read as the card files are: a FIFO or a device named as the configuration must not hang or fill the start.
    std::string text;
    // File and JSON errors are rethrown as SettingsError, so a caller has one type to handle for a
    // bad configuration.
    try {
        text = mifare::ReadFile(path, {kMaxConfigFileBytes, "a configuration file", true, ownerOnly});
    } catch (const mifare::FileError &error) {
        throw SettingsError("the configuration file: " + std::string(error.what()));
    }
    json config;
    try {
        config = ParseBoundedJson(text);
    } catch (const json::exception &error) {
        throw SettingsError(path + ": not JSON: " + error.what());
    } catch (const JsonTooDeep &error) {
        throw SettingsError(path + ": " + error.what());
    }
    // Must come before the lookups below: it guarantees that `config` is an object. Each key is
    // then applied only if present, so settings absent from the file keep their earlier value.
    // Keys are applied in turn, so a throw part-way leaves the earlier ones already in `settings`.
    CheckKeys(config,
              {"listen", "readers", "allow_origins", "server_names", "token_file", "tls", "poll_ms", "max_clients",
               "ping_ms", "mqtt", "home_assistant", "webhooks"},
              path);
    if (config.contains("listen"))
        ParseListen(Get<std::string>(config, "listen", path), settings);
    if (config.contains("readers")) {
        const json &readers = config["readers"];
        if (!readers.is_array())
            throw SettingsError(path + ": \"readers\" must be a list");
        for (std::size_t i = 0; i < readers.size(); ++i) {
            std::string where = path + ": readers[" + std::to_string(i) + "]";
            CheckKeys(readers[i], {"name", "port", "baud", "address", "ndef_on_arrival"}, where);
            ReaderSetting reader;
            reader.name = Get<std::string>(readers[i], "name", where);
            reader.port = Get<std::string>(readers[i], "port", where);
            if (readers[i].contains("baud"))
                reader.baud = Get<unsigned>(readers[i], "baud", where);
            if (readers[i].contains("address"))
                reader.address = Get<unsigned>(readers[i], "address", where);
            if (readers[i].contains("ndef_on_arrival"))
                reader.ndefOnArrival = Get<bool>(readers[i], "ndef_on_arrival", where);
            // Ranges are checked here with the list index at hand, so the message can point to the
            // entry, for example readers[2]. Duplicates and shared ports wait for CheckSettings,
            // which sees all readers.
            if (reader.name.empty() || reader.port.empty() || reader.baud == 0 || reader.address > 255)
                throw SettingsError(where + ": a name, a port, a rate and an address of 0 to 255 are needed");
            // Appended, not replaced: readers already in `settings` stay, unlike the lists of
            // origins and server names below, which the file overwrites whole.
            settings.readers.push_back(reader);
        }
    }
    if (config.contains("allow_origins"))
        settings.allowOrigins = Get<std::vector<std::string>>(config, "allow_origins", path);
    if (config.contains("server_names"))
        settings.serverNames = Get<std::vector<std::string>>(config, "server_names", path);
    if (config.contains("token_file"))
        settings.tokenFile = Get<std::string>(config, "token_file", path);
    if (config.contains("tls")) {
        // Both keys are required once "tls" is present, since Get throws on a missing one.
        CheckKeys(config["tls"], {"cert", "key"}, path + ": tls");
        settings.tlsCert = Get<std::string>(config["tls"], "cert", path + ": tls");
        settings.tlsKey = Get<std::string>(config["tls"], "key", path + ": tls");
    }
    if (config.contains("poll_ms"))
        settings.pollMs = Get<unsigned>(config, "poll_ms", path);
    if (config.contains("max_clients"))
        settings.maxClients = Get<unsigned>(config, "max_clients", path);
    if (config.contains("ping_ms"))
        settings.pingMs = Get<unsigned>(config, "ping_ms", path);
    if (config.contains("mqtt")) {
        const std::string where = path + ": mqtt";
        const json &mqtt = config["mqtt"];
        CheckKeys(mqtt, {"url", "prefix", "password_file", "ca_file", "response_topics"}, where);
        // Built apart and assigned at the end, so the file's "mqtt" replaces any earlier broker
        // settings as a whole; nothing is merged from them.
        MqttSettings broker;
        ParseMqttUrl(Get<std::string>(mqtt, "url", where), broker);
        if (mqtt.contains("prefix"))
            broker.prefix = Get<std::string>(mqtt, "prefix", where);
        if (mqtt.contains("password_file"))
            broker.passwordFile = Get<std::string>(mqtt, "password_file", where);
        if (mqtt.contains("ca_file"))
            broker.caFile = Get<std::string>(mqtt, "ca_file", where);
        if (mqtt.contains("response_topics"))
            broker.responseTopics = Get<std::vector<std::string>>(mqtt, "response_topics", where);
        settings.mqtt = broker;
    }
    if (config.contains("home_assistant"))
        settings.homeAssistant = ParseHomeAssistant(config["home_assistant"], path + ": home_assistant");
    if (config.contains("webhooks"))
        settings.webhooks = ParseWebhooks(config["webhooks"], path + ": webhooks");
}

bool IsLoopbackName(std::string host)
{
    // Decides from the text alone, without resolving the name. CheckSettings relies on it to
    // choose whether a token and TLS are required, so a name wrongly accepted here would drop that
    // requirement. Case, brackets and one trailing dot are removed first, so "LocalHost." and
    // "[::1]" match.
    host = Lower(host);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1")
        return true;
    // The leading dot keeps "notlocalhost" out, and the strict size test keeps out a bare
    // ".localhost".
    const std::string suffix = ".localhost";
    if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
        return true;
    // 127.0.0.0/8 written as a dotted quad.
    std::istringstream parts(host);
    std::string part;
    int count = 0;
    unsigned long value = 0;
    bool first127 = false;
    while (std::getline(parts, part, '.')) {
        // A part that is not a number ends it at once, so "127.0.0.1.example" is refused. The
        // length test refuses padded forms such as "0127".
        if (!ParseNumber(part, 0, 255, value) || part.size() > 3)
            return false;
        if (count == 0)
            first127 = value == 127;
        ++count;
    }
    // Exactly four parts are needed, so the short form "127.1" does not count. getline yields no
    // empty part after a final dot, hence the test for one left over, as in "127.0.0.1..". An
    // empty host stops at the count, before back() is called.
    return count == 4 && host.back() != '.' && first127;
}

unsigned DefaultMaxClients()
{
    constexpr unsigned kMost = 1024;
#ifdef _WIN32
    // Windows has no descriptor limit of this kind: sockets are bounded by memory only.
    return kMost;
#else
    rlimit limit{};
    // Half of the soft limit goes to clients, leaving the rest for other descriptors: 256 gives
    // 128, while 4096 would give 2048 and is capped at 1024. An unreadable or unlimited value also
    // gives the cap.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur / 2 >= kMost)
        return kMost;
    // A limit of 0 or 1 halves to 0, which is raised to 1. The cast cannot lose anything, as the
    // value is below kMost here.
    return std::max(1u, static_cast<unsigned>(limit.rlim_cur / 2));
#endif
}

void CheckSettings(const Settings &settings)
{
    if (settings.readers.empty())
        throw SettingsError("no reader: give one with --reader NAME=PORT or in the configuration file");
    // insert reports false in `second` when the name is already in the set, which is how a repeat
    // is found.
    std::set<std::string> names;
    for (const ReaderSetting &reader : settings.readers)
        if (!names.insert(reader.name).second)
            throw SettingsError("the reader name \"" + reader.name + "\" is given twice");
    // Readers on one port are a bus: one rate for the line, a reader at each address.
    for (std::size_t i = 0; i < settings.readers.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) {
            // Each pair is compared once, with `a` the earlier reader. Ports are compared as
            // spelled. Two readers on "/dev/ttyUSB0" at 115200 with addresses 0 and 1 pass; the
            // same address or another rate does not.
            const ReaderSetting &a = settings.readers[j], &b = settings.readers[i];
            if (a.port != b.port)
                continue;
            if (a.address == b.address)
                throw SettingsError("the readers \"" + a.name + "\" and \"" + b.name + "\" are one: " + a.port +
                                    " at address " + std::to_string(a.address));
            if (a.baud != b.baud)
                throw SettingsError("the readers \"" + a.name + "\" and \"" + b.name + "\" share " + a.port +
                                    " at different rates: a line has one rate");
        }
    // True when exactly one of the two is given. Later checks may therefore take a certificate to
    // imply a key.
    if (settings.tlsCert.empty() != settings.tlsKey.empty())
        throw SettingsError("TLS needs both --tls-cert and --tls-key");
    if (settings.pollMs == 0 || settings.pollMs > 60000)
        throw SettingsError("the poll period must be 1 to 60000 ms");
    if (settings.maxClients > 1000000)
        throw SettingsError("max_clients must be 1 to 1000000");
    if (settings.pingMs < 100 || settings.pingMs > 3600000)
        throw SettingsError("the ping period must be 100 to 3600000 ms");
    for (const std::string &origin : settings.allowOrigins)
        if (origin.find("://") == std::string::npos || origin.back() == '/')
            throw SettingsError("--allow-origin " + origin +
                                ": an origin is SCHEME://HOST[:PORT], without a path (https://app.example)");
    if (settings.mqtt) {
        std::vector<std::string> readerNames;
        for (const ReaderSetting &reader : settings.readers)
            readerNames.push_back(reader.name);
        CheckMqttSettings(*settings.mqtt, readerNames);
        if (!settings.mqtt->passwordFile.empty() && settings.mqtt->user.empty())
            throw SettingsError("an MQTT password file needs a user: mqtt://USER@HOST");
    }
    if (settings.homeAssistant) {
        if (!settings.mqtt)
            throw SettingsError("Home Assistant discovery needs a broker: --mqtt mqtt://HOST or \"mqtt\"");
        CheckHomeAssistant(*settings.homeAssistant);
    }
    CheckWebhooks(settings.webhooks);
    if (!IsLoopbackName(settings.listenHost) && (settings.tokenFile.empty() || settings.tlsCert.empty()))
        throw SettingsError("refusing to listen on " + settings.listenHost +
                            ": beyond loopback the gateway needs both a token file (--token-file) and TLS "
                            "(--tls-cert, --tls-key), so that nobody else on the network can drive the readers "
                            "or read what passes");
    // Last, so that files are opened only once the settings agree with each other.
    CheckSecretFiles(settings);
}

std::string ReadSecretFile(const std::string &path, const std::string &noun)
{
    std::string what = "a " + noun + " file";
    std::string content;
    try {
        content = mifare::ReadFile(path, {kMaxSecretFileBytes, what.c_str(), true, true});
    } catch (const mifare::FileError &error) {
        throw SettingsError("the " + noun + " file: " + std::string(error.what()));
    }
    // Only the first line counts; without a newline, find gives npos and substr takes the whole
    // content. Trimming also removes the carriage return of a file with Windows line ends, so
    // "abc\r\n" yields "abc".
    std::string line = content.substr(0, content.find('\n'));
    auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    line.erase(line.begin(), std::find_if_not(line.begin(), line.end(), space));
    // base() of the reverse iterator points just past the last non-blank character, so the erase
    // takes only the trailing blanks.
    line.erase(std::find_if_not(line.rbegin(), line.rend(), space).base(), line.end());
    // Done before the empty check, so it happens on both ways out. The returned copy is the
    // caller's to look after.
    std::fill(content.begin(), content.end(), '\0');
    if (line.empty())
        throw SettingsError(noun + " file " + path + ": holds no " + noun);
    return line;
}

void CheckSecretFiles(const Settings &settings)
{
    // Each read as the program will read it, so that a file it would hang on or read for ever, or a secret
    // others may read, stops it before it starts. The TLS and CA files are opened by OpenSSL and libmosquitto
    // themselves later; what is read here is dropped.
    auto check = [](const std::string &path, const char *option, const char *what, std::size_t limit,
                    bool secret) {
        // An empty path means the file was not configured, which is no error here.
        if (path.empty())
            return;
        try {
            std::string content = mifare::ReadFile(path, {limit, what, true, secret});
            std::fill(content.begin(), content.end(), '\0');
        } catch (const mifare::FileError &error) {
            throw SettingsError(std::string(option) + ": " + error.what());
        }
    };
    // Called for its checks, with the result dropped: beyond being readable, the file must hold a
    // non-blank first line.
    if (!settings.tokenFile.empty())
        ReadSecretFile(settings.tokenFile, "token");
    // The key is read with the owner-only flag; the certificate chain and the CA file are public
    // material and are read without it.
    check(settings.tlsKey, "--tls-key", "a private key", kMaxPemFileBytes, true);
    check(settings.tlsCert, "--tls-cert", "a certificate chain", kMaxPemFileBytes, false);
    if (settings.mqtt) {
        if (!settings.mqtt->passwordFile.empty())
            ReadSecretFile(settings.mqtt->passwordFile, "password");
        check(settings.mqtt->caFile, "mqtt ca_file", "a CA file", kMaxPemFileBytes, false);
    }
}

}  // namespace quelt::gateway
