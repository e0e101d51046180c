// quelt-gateway: the readers on the command line or in a configuration file, served to web pages and programs
// over a WebSocket JSON-RPC API and a built-in page, safe by default.
#include <csignal>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/signal_set.hpp>

#include "gateway/access_policy.h"
#include "gateway/dispatcher.h"
#include "gateway/hub.h"
#ifdef QUELT_GATEWAY_MQTT
#include "gateway/mqtt_link.h"
#endif
#include "gateway/server.h"
#include "gateway/settings.h"
#include "gateway/webhooks.h"
#include "version/program_version.h"

namespace gateway = quelt::gateway;

namespace {

constexpr unsigned kNetworkThreads = 2;

struct CommandLine {
    std::string listen;
    std::vector<std::string> readers;
    std::vector<std::string> origins;
    std::vector<std::string> names;
    std::string tokenFile;
    std::string tlsCert;
    std::string tlsKey;
    unsigned pollMs = 0;
    unsigned maxClients = 0;
    unsigned pingMs = 0;
    std::string config;
    std::string mqtt;
    std::string mqttPrefix;
    std::optional<std::string> haDiscovery;  // --ha-discovery [PREFIX]: "" for the default prefix
};

// The configuration file first, then what the command line adds to it or puts in its place.
gateway::Settings SettingsOf(const CommandLine &line)
{
    gateway::Settings settings;
    if (!line.config.empty())
        gateway::LoadConfigFile(line.config, settings);
    if (!line.listen.empty())
        gateway::ParseListen(line.listen, settings);
    for (const std::string &reader : line.readers)
        settings.readers.push_back(gateway::ParseReader(reader));
    settings.allowOrigins.insert(settings.allowOrigins.end(), line.origins.begin(), line.origins.end());
    settings.serverNames.insert(settings.serverNames.end(), line.names.begin(), line.names.end());
    if (!line.tokenFile.empty())
        settings.tokenFile = line.tokenFile;
    if (!line.tlsCert.empty())
        settings.tlsCert = line.tlsCert;
    if (!line.tlsKey.empty())
        settings.tlsKey = line.tlsKey;
    if (line.pollMs != 0)
        settings.pollMs = line.pollMs;
    if (line.maxClients != 0)
        settings.maxClients = line.maxClients;
    if (line.pingMs != 0)
        settings.pingMs = line.pingMs;
    if (!line.mqtt.empty()) {
        gateway::MqttSettings broker = settings.mqtt.value_or(gateway::MqttSettings{});
        gateway::ParseMqttUrl(line.mqtt, broker);
        settings.mqtt = broker;
    }
    if (!line.mqttPrefix.empty()) {
        if (!settings.mqtt)
            throw gateway::SettingsError("--mqtt-prefix needs a broker: --mqtt mqtt://HOST");
        settings.mqtt->prefix = line.mqttPrefix;
    }
    if (line.haDiscovery) {
        gateway::HomeAssistantSettings discovery =
            settings.homeAssistant.value_or(gateway::HomeAssistantSettings{});
        if (!line.haDiscovery->empty())
            discovery.discoveryPrefix = *line.haDiscovery;
        settings.homeAssistant = discovery;
    }
    gateway::CheckSettings(settings);
    return settings;
}

int Serve(const gateway::Settings &settings)
{
    std::string token = settings.tokenFile.empty() ? "" : gateway::ReadToken(settings.tokenFile);
    std::optional<boost::asio::ssl::context> tls;
    if (!settings.tlsCert.empty())
        tls.emplace(gateway::MakeTlsContext(settings.tlsCert, settings.tlsKey));

    gateway::Hub hub(settings);
    gateway::Dispatcher dispatcher(hub);
#ifdef QUELT_GATEWAY_MQTT
    // Leaves the broker before the readers stop (below), so that no request comes in for a reader that is gone.
    std::optional<gateway::MqttLink> fleet;
    if (settings.mqtt) {
        const std::string version = quelt::ProgramVersion("quelt-gateway");
        fleet.emplace(*settings.mqtt, hub, dispatcher,
                      gateway::HomeAutomation{
                          settings.homeAssistant,
                          version.substr(version.find(' ') + 1, version.find('\n') - version.find(' ') - 1)});
        std::cerr << "quelt-gateway: on the broker " << settings.mqtt->url << " under " << settings.mqtt->prefix
                  << "/" << std::endl;
    }
#else
    if (settings.mqtt)
        std::cerr << "quelt-gateway: this build has no MQTT (libmosquitto was not found): --mqtt is ignored"
                  << std::endl;
#endif
    std::optional<gateway::Webhooks> webhooks;
    if (!settings.webhooks.empty())
        webhooks.emplace(settings.webhooks, hub);
    int result = 0;
    {
        boost::asio::io_context io(kNetworkThreads);
        gateway::Server server(io, settings, gateway::AccessPolicy(settings, token, boost::asio::ip::host_name()),
                               hub, dispatcher, std::move(tls));
        boost::asio::ip::tcp::endpoint endpoint;
        try {
            endpoint = server.Start();
        } catch (const boost::system::system_error &error) {
            std::cerr << "quelt-gateway: cannot listen on " << settings.listenHost << ":" << settings.listenPort
                      << ": " << error.code().message() << "\n";
            return 1;
        }
        std::string host = endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]"
                                                      : endpoint.address().to_string();
        std::cout << (settings.tlsCert.empty() ? "http://" : "https://") << host << ":" << endpoint.port() << "/"
                  << std::endl;
        std::cerr << "quelt-gateway: serving " << settings.readers.size() << " reader"
                  << (settings.readers.size() == 1 ? "" : "s") << (token.empty() ? "" : ", token required")
                  << std::endl;

        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        // Every WebSocket is told the service is going away (1001) and given a moment to close.
        signals.async_wait(
            [&io, &server](const boost::system::error_code &, int) { server.Stop([&io] { io.stop(); }); });
        std::vector<std::thread> threads;
        for (unsigned i = 1; i < kNetworkThreads; ++i)
            threads.emplace_back([&io] { io.run(); });
        io.run();
        for (std::thread &thread : threads)
            thread.join();
            // The readers stop before the connections go, so that no worker hands a reply to one being destroyed.
#ifdef QUELT_GATEWAY_MQTT
        fleet.reset();
#endif
        hub.Stop();
    }
    webhooks.reset();
    return result;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app("Serves readers to web pages and programs: a WebSocket JSON-RPC API at /api and a page at /",
                 "quelt-gateway");
    CommandLine line;
    app.add_option("--listen", line.listen,
                   "HOST:PORT to listen on (default 127.0.0.1:8737; [::1]:PORT for IPv6)");
    app.add_option("--reader", line.readers,
                   "a reader NAME=PORT[:BAUD[:ADDRESS]] (rate 9600, address 0 by default); repeatable");
    app.add_option("--allow-origin", line.origins, "a web origin whose pages may use the API; repeatable");
    app.add_option("--server-name", line.names,
                   "a host name the service is reached by, besides loopback names and the machine's; repeatable");
    app.add_option("--token-file", line.tokenFile,
                   "a file whose first line is the token every client must present");
    app.add_option("--tls-cert", line.tlsCert, "the TLS certificate chain (PEM)");
    app.add_option("--tls-key", line.tlsKey, "the TLS private key (PEM)");
    app.add_option("--poll-ms", line.pollMs, "how often each reader's field is polled, in ms (default 200)");
    app.add_option("--max-clients", line.maxClients,
                   "the connections served at once; past them a newcomer is answered 503 (default 1024, or half "
                   "the descriptor limit if less)");
    app.add_option("--ping-ms", line.pingMs,
                   "a WebSocket silent this long is pinged, and closed if it stays silent as long again "
                   "(default 30000)");
    app.add_option("--config", line.config, "a JSON configuration file");
    app.add_option("--mqtt", line.mqtt,
                   "an MQTT broker mqtt[s]://[USER@]HOST[:PORT] to publish events on and take requests from "
                   "(its password and CA in the configuration file)");
    app.add_option("--mqtt-prefix", line.mqttPrefix,
                   "the topic path under which the readers appear (default quelt)");
    std::string haPrefix;
    CLI::Option *ha = app.add_option("--ha-discovery", haPrefix,
                                     "publish Home Assistant MQTT discovery for each reader, under PREFIX "
                                     "(default homeassistant); needs a broker")
                          ->expected(0, 1);
    bool version = false;
    app.add_flag("--version", version, "show the program's and the library's version");
    CLI11_PARSE(app, argc, argv);
    if (ha->count() > 0)
        line.haDiscovery = haPrefix;
    if (version) {
        std::cout << quelt::ProgramVersion("quelt-gateway") << "\n";
        return 0;
    }
    try {
        return Serve(SettingsOf(line));
    } catch (const gateway::SettingsError &error) {
        std::cerr << "quelt-gateway: " << error.what() << "\n";
        return 2;
    }
}
