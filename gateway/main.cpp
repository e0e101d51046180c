// quelt-gateway: the readers on the command line or in a configuration file, served to web pages and programs
// over a WebSocket JSON-RPC API and a built-in page, safe by default.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#endif

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#ifdef QUELT_GATEWAY_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "gateway/access_policy.h"
#include "gateway/dispatcher.h"
#include "gateway/hub.h"
#include "gateway/log.h"
#ifdef QUELT_GATEWAY_MQTT
#include "gateway/mqtt_link.h"
#endif
#include "gateway/server.h"
#include "gateway/settings.h"
#include "gateway/webhooks.h"
#ifdef _WIN32
#include "gateway/windows_service.h"
#endif
#include "version/program_version.h"

namespace gateway = quelt::gateway;

namespace {

constexpr unsigned kNetworkThreads = 2;
// How long readiness waits for the readers' first polls (a network reader's connection may take its time).
constexpr auto kFirstPollWait = std::chrono::seconds(30);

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
    bool noNdefOnArrival = false;
    std::string config;
    std::string mqtt;
    std::string mqttPrefix;
    std::string logFormat = "text";
    std::optional<std::string> haDiscovery;  // --ha-discovery [PREFIX]: "" for the default prefix
    // Read as the Windows service reads it: the configuration file, too, refused where others may read it.
    bool service = false;
};

#ifdef _WIN32
using gateway::windows::ServiceControl;
#else
class ServiceControl;  // Windows only
#endif

// A word to systemd (READY=1, RELOADING=1, STOPPING=1, WATCHDOG=1, STATUS=...); nothing where the gateway was
// not started by it, or was built without libsystemd.
void Notify(const std::string &state)
{
#ifdef QUELT_GATEWAY_SYSTEMD
    sd_notify(0, state.c_str());
#else
    (void)state;
#endif
}

// The watchdog's period systemd asks for (WatchdogSec=), or zero.
std::chrono::microseconds WatchdogPeriod()
{
#ifdef QUELT_GATEWAY_SYSTEMD
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0)
        return std::chrono::microseconds(usec);
#endif
    return std::chrono::microseconds(0);
}

// Secrets systemd hands over (LoadCredential=) in $CREDENTIALS_DIRECTORY, under these names, for each that the
// configuration does not name a file for itself.
void TakeCredentials(gateway::Settings &settings)
{
    const char *directory = std::getenv("CREDENTIALS_DIRECTORY");
    if (!directory || !*directory)
        return;
    auto credential = [directory](const char *name) -> std::string {
        std::string path = std::string(directory) + "/" + name;
        struct stat info;
        return stat(path.c_str(), &info) == 0 ? path : "";
    };
    if (settings.tokenFile.empty())
        settings.tokenFile = credential("token");
    if (!settings.tlsCert.empty() && settings.tlsKey.empty())
        settings.tlsKey = credential("tls-key");
    if (settings.mqtt && settings.mqtt->passwordFile.empty())
        settings.mqtt->passwordFile = credential("mqtt-password");
}

#ifdef _WIN32
// A console program's stop on Windows: Ctrl-C, Ctrl-Break, the console window closed, the session's end. Windows
// calls the handler on a thread of its own and, for a close or the session's end, ends the process once it
// returns: so the handler asks the network loop to stop and waits (within the few seconds Windows gives) until
// the readers are closed.
class ConsoleStop {
public:
    explicit ConsoleStop(std::function<void(const char *)> stop)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = std::move(stop);
        SetConsoleCtrlHandler(&ConsoleStop::OnEvent, TRUE);
    }
    ~ConsoleStop()
    {
        SetConsoleCtrlHandler(&ConsoleStop::OnEvent, FALSE);
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = nullptr;
    }
    ConsoleStop(const ConsoleStop &) = delete;
    ConsoleStop &operator=(const ConsoleStop &) = delete;

    // The readers are closed: a handler waiting for that may return.
    static void Stopped()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        done_.notify_all();
    }

private:
    static BOOL WINAPI OnEvent(DWORD event)
    {
        const char *name = event == CTRL_C_EVENT       ? "Ctrl-C"
                           : event == CTRL_BREAK_EVENT ? "Ctrl-Break"
                           : event == CTRL_CLOSE_EVENT ? "the console's close"
                                                       : "the session's end";
        std::unique_lock<std::mutex> lock(mutex_);
        if (stop_)
            stop_(name);
        if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
            return TRUE;
        done_.wait_for(lock, std::chrono::seconds(4), [] { return stopped_; });
        return TRUE;
    }

    static inline std::mutex mutex_;
    static inline std::condition_variable done_;
    static inline std::function<void(const char *)> stop_;
    static inline bool stopped_ = false;
};
#endif

std::string ReaderList(const gateway::Settings &settings)
{
    std::string list;
    for (const gateway::ReaderSetting &reader : settings.readers)
        list += (list.empty() ? "" : ", ") + reader.name + "=" + reader.port;
    return list;
}

std::string Names(const std::vector<std::string> &names)
{
    std::string list;
    for (const std::string &name : names)
        list += (list.empty() ? "" : ", ") + name;
    return list.empty() ? "none" : list;
}

// The configuration file first, then what the command line adds to it or puts in its place; unchecked.
gateway::Settings ReadSettings(const CommandLine &line)
{
    gateway::Settings settings;
    if (!line.config.empty())
        gateway::LoadConfigFile(line.config, settings, line.service);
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
    if (line.noNdefOnArrival)
        for (gateway::ReaderSetting &reader : settings.readers)
            reader.ndefOnArrival = false;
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
    TakeCredentials(settings);
    return settings;
}

gateway::Settings SettingsOf(const CommandLine &line)
{
    gateway::Settings settings = ReadSettings(line);
    gateway::CheckSettings(settings);
    return settings;
}

// SIGHUP: the configuration read again and checked as at the start; where it passes, the readers added start,
// those removed stop, and the rules (token, origins, server names) apply to the requests that come next. What
// only a restart can change (where it listens, TLS, the broker) stays as it is, with a warning.
class Reloader {
public:
    Reloader(const CommandLine &line, const gateway::Settings &running, gateway::Hub &hub, gateway::Server &server,
             std::optional<gateway::Webhooks> &webhooks)
        : line_(line), running_(running), hub_(hub), server_(server), webhooks_(webhooks)
    {
    }
#ifdef QUELT_GATEWAY_MQTT
    void SetFleet(gateway::MqttLink *fleet)
    {
        fleet_ = fleet;
    }
#endif

    void Reload()
    {
        Notify("RELOADING=1");
        try {
            gateway::Settings fresh = ReadSettings(line_);
            std::vector<std::string> kept;
            if (fresh.listenHost != running_.listenHost || fresh.listenPort != running_.listenPort)
                kept.push_back("the listen address");
            if (fresh.tlsCert != running_.tlsCert || fresh.tlsKey != running_.tlsKey)
                kept.push_back("TLS");
            if (fresh.mqtt.has_value() != running_.mqtt.has_value() ||
                (fresh.mqtt &&
                 (fresh.mqtt->url != running_.mqtt->url || fresh.mqtt->prefix != running_.mqtt->prefix ||
                  fresh.mqtt->passwordFile != running_.mqtt->passwordFile ||
                  fresh.mqtt->caFile != running_.mqtt->caFile)))
                kept.push_back("the broker");
            // Discovery rides on the broker's connections, made at the start.
            if (fresh.homeAssistant.has_value() != running_.homeAssistant.has_value() ||
                (fresh.homeAssistant &&
                 (fresh.homeAssistant->discoveryPrefix != running_.homeAssistant->discoveryPrefix ||
                  fresh.homeAssistant->tagId != running_.homeAssistant->tagId)))
                kept.push_back("home_assistant");
            // Checked as it will run: on the address it listens on now, so that a reload can never drop the
            // token or TLS a listener beyond loopback needs.
            fresh.listenHost = running_.listenHost;
            fresh.listenPort = running_.listenPort;
            fresh.tlsCert = running_.tlsCert;
            fresh.tlsKey = running_.tlsKey;
            fresh.mqtt = running_.mqtt;
            fresh.homeAssistant = running_.homeAssistant;
            gateway::CheckSettings(fresh);
            const bool hooksChanged = webhooks_ ? !webhooks_->Runs(fresh.webhooks) : !fresh.webhooks.empty();
            std::string token = fresh.tokenFile.empty() ? "" : gateway::ReadToken(fresh.tokenFile);
            server_.SetPolicy(gateway::AccessPolicy(fresh, token, boost::asio::ip::host_name()));
            gateway::Hub::Change change = hub_.Reconfigure(fresh);
#ifdef QUELT_GATEWAY_MQTT
            if (fleet_)
                fleet_->Reconfigure(change.started, change.stopped);
#endif
            gateway::Log(gateway::LogLevel::Info, "reload",
                         "configuration reloaded: " + std::to_string(fresh.readers.size()) +
                             " readers; started: " + Names(change.started) +
                             "; stopped: " + Names(change.stopped) + (token.empty() ? "" : "; token required"),
                         {{"started", change.started}, {"stopped", change.stopped}});
            if (hooksChanged)
                ReplaceWebhooks(fresh.webhooks);
            if (!kept.empty())
                gateway::Log(gateway::LogLevel::Warning, "reload.kept",
                             "a reload does not change " + Names(kept) + ": restart the service for that",
                             {{"kept", kept}});
        } catch (const gateway::SettingsError &error) {
            gateway::Log(gateway::LogLevel::Error, "reload.refused",
                         std::string("reload refused, the running configuration stays: ") + error.what(),
                         {{"reason", error.what()}});
        }
        Notify("READY=1");
    }

private:
    // The webhooks as now configured: the old ones stop (what they had queued is dropped), the new ones follow
    // the hub from here on. Their files passed the checks a moment ago; one that fails now leaves no webhook.
    void ReplaceWebhooks(const std::vector<gateway::WebhookSetting> &settings)
    {
        webhooks_.reset();
        try {
            if (!settings.empty())
                webhooks_.emplace(settings, hub_);
            gateway::Log(gateway::LogLevel::Info, "reload.webhooks",
                         "webhooks restarted with the configuration: " + std::to_string(settings.size()) +
                             " configured (events queued for the ones before are dropped)",
                         {{"webhooks", settings.size()}});
        } catch (const gateway::SettingsError &error) {
            gateway::Log(gateway::LogLevel::Error, "reload.webhooks",
                         std::string("webhooks stopped, they could not be restarted: ") + error.what(),
                         {{"reason", error.what()}});
        }
    }

    const CommandLine &line_;
    const gateway::Settings &running_;
    gateway::Hub &hub_;
    gateway::Server &server_;
    std::optional<gateway::Webhooks> &webhooks_;
#ifdef QUELT_GATEWAY_MQTT
    gateway::MqttLink *fleet_ = nullptr;
#endif
};

// `service`: run by the Windows Service Control Manager, which asks for the stop and is told once it listens.
int Serve(const CommandLine &line, const gateway::Settings &settings, ServiceControl *service = nullptr)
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
        gateway::Log(gateway::LogLevel::Info, "mqtt.start",
                     "MQTT: connecting to the broker " + settings.mqtt->url + " (topics under " +
                         settings.mqtt->prefix + "/); each reader's connection is logged when it is up",
                     {{"broker", settings.mqtt->url}, {"prefix", settings.mqtt->prefix}});
    }
#else
    if (settings.mqtt)
        gateway::Log(gateway::LogLevel::Warning, "mqtt.unavailable",
                     "this build has no MQTT (libmosquitto was not found): --mqtt is ignored");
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
            gateway::Log(gateway::LogLevel::Error, "listen.failed",
                         "cannot listen on " + settings.listenHost + ":" + std::to_string(settings.listenPort) +
                             ": " + error.code().message());
            return 1;
        }
        std::string host = endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]"
                                                      : endpoint.address().to_string();
        const std::string url = (settings.tlsCert.empty() ? "http://" : "https://") + host + ":" +
                                std::to_string(endpoint.port()) + "/";
        Reloader reloader(line, settings, hub, server, webhooks);
#ifdef QUELT_GATEWAY_MQTT
        if (fleet)
            reloader.SetFleet(&*fleet);
#endif
#ifdef _WIN32
        // Every WebSocket is told the service is going away (1001) and given a moment to close. Windows has no
        // hang-up signal: a changed configuration takes a restart there.
        (void)reloader;
        auto stop = [&io, &server](const char *how) {
            boost::asio::post(io, [&io, &server, stopping = std::string(how)] {
                gateway::Log(gateway::LogLevel::Info, "stop",
                             "stopping on " + stopping + ": the WebSocket clients are told and the readers closed",
                             {{"signal", stopping}});
                server.Stop([&io] { io.stop(); });
            });
        };
        // A service takes its stop from the Service Control Manager only: a console event there (a user's
        // logoff) is no reason to stop.
        std::optional<ConsoleStop> consoleStop;
        if (service) {
            service->OnStop(stop);
            service->Running();
        } else {
            consoleStop.emplace(stop);
        }
#else
        (void)service;
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        // Every WebSocket is told the service is going away (1001) and given a moment to close.
        signals.async_wait([&io, &server](const boost::system::error_code &error, int signal) {
            if (error)
                return;
            Notify("STOPPING=1");
            gateway::Log(gateway::LogLevel::Info, "stop",
                         std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                             ": the WebSocket clients are told and the readers closed",
                         {{"signal", signal == SIGINT ? "SIGINT" : "SIGTERM"}});
            server.Stop([&io] { io.stop(); });
        });
        boost::asio::signal_set hangUp(io, SIGHUP);
        std::function<void()> awaitHangUp = [&] {
            hangUp.async_wait([&](const boost::system::error_code &error, int) {
                if (error)
                    return;
                reloader.Reload();
                awaitHangUp();
            });
        };
        awaitHangUp();
#endif
        // The address goes out once the signals (on Windows the console's events) are taken: a SIGHUP or SIGTERM
        // sent by whoever waited for it (a test, a script) is then a reload or a stop, never the signal's default
        // end of the process.
        std::cout << url << std::endl;
        // systemd's watchdog, where it asks for one: fed from the network loop, so that a loop that hangs is
        // restarted.
        boost::asio::steady_timer watchdog(io);
        const std::chrono::microseconds watchdogPeriod = WatchdogPeriod();
        std::function<void()> feed = [&] {
            Notify("WATCHDOG=1");
            watchdog.expires_after(watchdogPeriod / 2);
            watchdog.async_wait([&](const boost::system::error_code &error) {
                if (!error)
                    feed();
            });
        };
        if (watchdogPeriod.count() > 0)
            feed();

        std::vector<std::thread> threads;
        for (unsigned i = 0; i < kNetworkThreads; ++i)
            threads.emplace_back([&io] { io.run(); });
        // Ready once it listens and every reader's port has been tried: systemd's units that come after find
        // the readers' state known.
        hub.WaitFirstPolls(kFirstPollWait);
        unsigned online = 0;
        for (const gateway::ReaderState &state : hub.Readers())
            online += state.online ? 1 : 0;
        std::string version = quelt::ProgramVersion("quelt-gateway");
        for (std::size_t at = version.find('\n'); at != std::string::npos; at = version.find('\n'))
            version.replace(at, 1, ", ");
        gateway::Log(
            gateway::LogLevel::Info, "start",
            version + ": serving " + std::to_string(settings.readers.size()) + " reader" +
                (settings.readers.size() == 1 ? "" : "s") + " (" + ReaderList(settings) + ", " +
                std::to_string(online) + " online) on " + url + (token.empty() ? "" : ", token required"),
            {{"version", version}, {"listen", url}, {"readers", settings.readers.size()}, {"online", online}});
        Notify("READY=1\nSTATUS=serving " + std::to_string(settings.readers.size()) + " readers on " + url);
        for (std::thread &thread : threads)
            thread.join();
#ifdef _WIN32
        if (service)
            service->OnStop(nullptr);
#endif
        watchdog.cancel();
        // The readers stop before the connections go, so that no worker hands a reply to one being destroyed.
#ifdef QUELT_GATEWAY_MQTT
        fleet.reset();
#endif
        hub.Stop();
#ifdef _WIN32
        ConsoleStop::Stopped();
#endif
    }
    webhooks.reset();
    gateway::Log(gateway::LogLevel::Info, "stopped", "stopped");
    return result;
}

#ifdef _WIN32
// The service's body: its log to a file under %ProgramData%\quelt\logs and to the event log, then the gateway as
// a console would run it, on the configuration the service's command line names.
int ServeAsService(const CommandLine &line, ServiceControl &control)
{
    gateway::windows::StartServiceLog(line.logFormat == "json");
    try {
        return Serve(line, SettingsOf(line), &control);
    } catch (const gateway::SettingsError &error) {
        gateway::Log(gateway::LogLevel::Error, "settings", error.what(), {{"reason", error.what()}});
        return 2;
    }
}
#endif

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
    app.add_flag("--no-ndef-on-arrival", line.noNdefOnArrival,
                 "no reader reads a card's NDEF records as it arrives (card.arrived without \"ndef\")");
    app.add_option("--config", line.config, "a JSON configuration file");
    app.add_option("--mqtt", line.mqtt,
                   "an MQTT broker mqtt[s]://[USER@]HOST[:PORT] to publish events on and take requests from "
                   "(its password and CA in the configuration file)");
    app.add_option("--mqtt-prefix", line.mqttPrefix,
                   "the topic path under which the readers appear (default quelt)");
    app.add_option("--log-format", line.logFormat,
                   "the log's lines on standard error: text, or json (one object a line)")
        ->check(CLI::IsMember({"text", "json"}));
    bool check = false;
    app.add_flag("--check", check,
                 "check the configuration (and the files it names) as a start or a reload would, and exit: 0 when "
                 "it passes, 2 with the reason when not");
    std::string haPrefix;
    CLI::Option *ha = app.add_option("--ha-discovery", haPrefix,
                                     "publish Home Assistant MQTT discovery for each reader, under PREFIX "
                                     "(default homeassistant); needs a broker")
                          ->expected(0, 1);
    bool version = false;
    app.add_flag("--version", version, "show the program's and the library's version");
#ifdef _WIN32
    bool installService = false, uninstallService = false;
    app.add_flag("--install-service", installService,
                 "install the gateway as the Windows service quelt-gateway, started automatically, on the "
                 "configuration --config names (default %ProgramData%\\quelt\\gateway.json), and exit");
    app.add_flag("--uninstall-service", uninstallService, "stop and remove the Windows service, and exit");
    app.add_flag("--service", line.service,
                 "run as the Windows service (its installed command line has it); with --check, check the "
                 "configuration as the service reads it");
    // The arguments as Windows passed them, in UTF-16, taken as UTF-8: the ANSI ones would lose every letter
    // beyond the code page from a path.
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> arguments = gateway::windows::Arguments();
    std::vector<char *> pointers;
    for (std::string &argument : arguments)
        pointers.push_back(&argument[0]);
    if (!pointers.empty()) {
        argc = static_cast<int>(pointers.size());
        argv = pointers.data();
    }
#endif
    CLI11_PARSE(app, argc, argv);
    if (ha->count() > 0)
        line.haDiscovery = haPrefix;
    if (version) {
        std::cout << quelt::ProgramVersion("quelt-gateway") << "\n";
        return 0;
    }
    gateway::SetLogFormat(line.logFormat == "json" ? gateway::LogFormat::Json : gateway::LogFormat::Text);
#ifdef _WIN32
    if (installService + uninstallService + (line.service && !check) > 1) {
        std::cerr << "quelt-gateway: --install-service, --uninstall-service and --service go alone" << std::endl;
        return 2;
    }
    if (installService)
        return gateway::windows::InstallService(line.config, line.logFormat == "json");
    if (uninstallService)
        return gateway::windows::UninstallService();
    if (line.service && line.config.empty())
        line.config = gateway::windows::DefaultConfigPath();
    if (line.service && !check)
        return gateway::windows::RunService(
            [&line](ServiceControl &control) { return ServeAsService(line, control); });
#endif
    try {
        gateway::Settings settings = SettingsOf(line);
        if (check) {
            std::cout << "the configuration passes its checks: " << settings.readers.size() << " reader"
                      << (settings.readers.size() == 1 ? "" : "s") << ", listening on " << settings.listenHost
                      << ":" << settings.listenPort << std::endl;
            return 0;
        }
        return Serve(line, settings);
    } catch (const gateway::SettingsError &error) {
        gateway::Log(gateway::LogLevel::Error, "settings", error.what(), {{"reason", error.what()}});
        return 2;
    }
}
