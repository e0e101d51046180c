#include "gateway/mqtt_link.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "gateway/bounded_json.h"
#include "gateway/home_assistant.h"
#include "gateway/log.h"
#include "gateway/metrics.h"
#include "gateway/rpc_error.h"
#include "gateway/settings.h"
#include "mifare/card_layout.h"

namespace quelt::gateway {

namespace {

using json = nlohmann::json;

constexpr int kQos = 1;
constexpr int kKeepAliveSeconds = 30;
// Back-off between connection attempts: 1 s, doubling up to 30 s.
constexpr unsigned kReconnectDelay = 1;
constexpr unsigned kReconnectDelayMax = 30;
// Events handed to the client and not yet acknowledged by the broker; past this, events are counted as missed
// rather than queued without bound behind a broker that does not keep up.
constexpr int kMaxUnacknowledged = 1000;
constexpr auto kFlushOnClose = std::chrono::seconds(2);

const std::string kOnline = R"({"state":"online"})";
const std::string kOffline = R"({"state":"offline"})";

void InitialiseLibraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// The JSON-RPC error the gateway answers for a request on one reader's topic that names another.
json OtherReaderError(const json &id, const std::string &reader)
{
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"error",
             {{"code", -32602}, {"message", "Invalid params: this topic is the reader \"" + reader + "\"'s"}}}};
}

// A trailer's hex as it may go to the broker: its key bytes zero, as a card reads key A.
void ZeroKeys(json &block)
{
    if (!block.is_string() || block.get<std::string>().size() != 2 * mifare::kBlockSize)
        return;
    std::string hex = block.get<std::string>();
    hex.replace(2 * mifare::kTrailerKeyA, 2 * mifare::kKeySize, 2 * mifare::kKeySize, '0');
    hex.replace(2 * mifare::kTrailerKeyB, 2 * mifare::kKeySize, 2 * mifare::kKeySize, '0');
    block = hex;
}

// The block a card.read call starts at, its answer's blocks following in order; none for another call.
std::optional<std::size_t> ReadStart(const json &call)
{
    if (!call.is_object() || call.value("method", json()) != "card.read")
        return std::nullopt;
    auto params = call.find("params");
    if (params == call.end() || !params->is_object())
        return std::nullopt;
    auto block = params->find("block");
    if (block == params->end() || !block->is_number_unsigned())
        return std::nullopt;
    return block->get<std::size_t>();
}

// One call's answer as it may go to the broker: no key in it. A dump's keys are unknown (null) and its trailers
// read as a card gives them out with key A, key bytes zero; so are the trailers a card.read returns (from the
// call's own first block), whose key B the card shows where the access bits let it. Each answer is screened
// beside the call it answers, so that ids, which a client chooses and may repeat, play no part.
void RemoveKeys(json &answer, std::optional<std::size_t> readStart)
{
    if (!answer.is_object() || !answer.contains("result") || !answer["result"].is_object())
        return;
    json &result = answer["result"];
    if (result.contains("SectorKeys")) {
        for (auto &sector : result["SectorKeys"].items())
            for (const char *field : {"KeyA", "KeyB"})
                if (sector.value().is_object() && sector.value().contains(field))
                    sector.value()[field] = nullptr;
        if (result.contains("blocks") && result["blocks"].is_object())
            for (auto &block : result["blocks"].items()) {
                std::size_t number = 0;
                try {
                    number = std::stoul(block.key());
                } catch (const std::exception &) {
                    continue;
                }
                if (mifare::IsTrailer(number))
                    ZeroKeys(block.value());
            }
        return;
    }
    if (readStart && result.contains("blocks") && result["blocks"].is_array())
        for (std::size_t i = 0; i < result["blocks"].size(); ++i)
            if (mifare::IsTrailer(*readStart + i))
                ZeroKeys(result["blocks"][i]);
}

// The dump files' calls (image.save, image.load) answer an image with its keys, in the image or in a file's
// bytes that no screen can read: the broker never carries them, whatever the call was answered.
std::optional<std::string> WebSocketOnly(const json &call)
{
    if (!call.is_object() || !call.contains("method") || !call["method"].is_string())
        return std::nullopt;
    std::string method = call["method"].get<std::string>();
    if (method != "image.save" && method != "image.load")
        return std::nullopt;
    return method;
}

Dispatcher::Respond WithoutKeys(const json &call, Dispatcher::Respond respond)
{
    return [readStart = ReadStart(call), local = WebSocketOnly(call), respond = std::move(respond)](json answer) {
        if (local && answer.is_object()) {
            answer.erase("result");
            answer["error"] = {{"code", kMethodNotFound},
                               {"message", "Method not found: " + *local +
                                               " is served on the WebSocket alone: its answer holds the image's "
                                               "keys, which the broker must not carry"}};
        }
        RemoveKeys(answer, readStart);
        respond(std::move(answer));
    };
}

// What every message the gateway publishes says of its payload: JSON, in UTF-8.
void AddJsonProperties(mosquitto_property **properties)
{
    mosquitto_property_add_string(properties, MQTT_PROP_CONTENT_TYPE, "application/json");
    mosquitto_property_add_byte(properties, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, 1);
}

// What the plain-text topics (availability, tag) say of theirs.
void AddTextProperties(mosquitto_property **properties)
{
    mosquitto_property_add_string(properties, MQTT_PROP_CONTENT_TYPE, "text/plain");
    mosquitto_property_add_byte(properties, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, 1);
}

bool HasId(const json &request)
{
    return request.is_object() && request.contains("id");
}

}  // namespace

class MqttReaderClient : public std::enable_shared_from_this<MqttReaderClient> {
public:
    MqttReaderClient(const MqttSettings &settings, const std::string &password, const std::string &reader,
                     Dispatcher &dispatcher, const HomeAutomation &home)
        : reader_(reader), dispatcher_(dispatcher), prefix_(settings.prefix),
          responseTopics_(settings.responseTopics), statusTopic_(settings.prefix + "/" + reader + "/status"),
          eventTopic_(settings.prefix + "/" + reader + "/event"),
          requestTopic_(settings.prefix + "/" + reader + "/request"), home_(settings.prefix, reader),
          discovery_(home.discovery), version_(home.version),
          birthTopic_(home.discovery ? home.discovery->discoveryPrefix + "/status" : ""), url_(settings.url)
    {
        InitialiseLibraryOnce();
        // One client per reader on the broker, logged in as a user of its own: a broker that takes the client id
        // from the user name lets nobody else take it over (a second gateway started for the same reader, as the
        // same user, still does).
        std::string clientId = "quelt/" + settings.prefix + "/" + reader;
        mosq_ = mosquitto_new(clientId.c_str(), true, this);
        if (!mosq_)
            throw SettingsError("MQTT: cannot create a client for the reader \"" + reader + "\"");
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        // An answer is one small message: sent at once, not held back for the broker's acknowledgement of the
        // last (Nagle's algorithm against delayed acknowledgements costs some 40 ms a round trip).
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        const std::string user = ReaderUser(settings, reader);
        if (!user.empty() &&
            mosquitto_username_pw_set(mosq_, user.c_str(), password.empty() ? nullptr : password.c_str()))
            Fail("the user name or password");
        if (settings.tls &&
            mosquitto_tls_set(mosq_, settings.caFile.empty() ? nullptr : settings.caFile.c_str(),
                              settings.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr))
            Fail("the CA file " + settings.caFile);
        mosquitto_property *willProperties = nullptr;
        AddJsonProperties(&willProperties);
        if (mosquitto_will_set_v5(mosq_, statusTopic_.c_str(), static_cast<int>(kOffline.size()), kOffline.data(),
                                  kQos, true, willProperties)) {
            mosquitto_property_free_all(&willProperties);
            Fail("the last will");
        }
        AddJsonProperties(&jsonProperties_);
        AddTextProperties(&textProperties_);
        mosquitto_reconnect_delay_set(mosq_, kReconnectDelay, kReconnectDelayMax, true);
        mosquitto_connect_v5_callback_set(mosq_, OnConnect);
        mosquitto_disconnect_v5_callback_set(mosq_, OnDisconnect);
        mosquitto_publish_v5_callback_set(mosq_, OnPublish);
        mosquitto_message_v5_callback_set(mosq_, OnMessage);
        mosquitto_log_callback_set(mosq_, OnLog);
        host_ = settings.host;
        port_ = settings.port;
    }

    // Connects, once the client is owned: its answers hold it only weakly (see Responder).
    void Start()
    {
        // A broker that is not there yet is no error: the client's thread keeps trying with back-off, and the
        // log says why it is not there. The thread runs first: a connection refused at once, before it runs,
        // would leave libmosquitto's thread with nothing to retry.
        GatewayMetrics().Set("quelt_gateway_mqtt_connected", {{"reader", reader_}}, 0);
        if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS)
            throw SettingsError("MQTT: no network thread for the reader \"" + reader_ + "\"");
        running_ = true;
        int rc = mosquitto_connect_bind_async(mosq_, host_.c_str(), port_, kKeepAliveSeconds, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            Report(std::string("cannot reach the broker: ") + Reason(rc) + "; trying again");
    }

    // Leaves the broker: offline first, on purpose (the broker sends no will for a clean disconnect), then
    // waits for the client's thread. Nothing comes from the broker after it.
    void Stop()
    {
        if (!running_)
            return;
        running_ = false;
        if (connected_) {
            online_ = false;
            PublishStatus();
            // The reader goes away with the gateway: its card is no longer known, its entities are removed.
            PublishState("null");
            PublishDiscovery(true);
            std::unique_lock<std::mutex> lock(flushMutex_);
            flushed_.wait_for(lock, kFlushOnClose, [this] { return unacknowledged_ <= 0 || !connected_; });
        }
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
    }

    ~MqttReaderClient()
    {
        mosquitto_destroy(mosq_);
        mosquitto_property_free_all(&jsonProperties_);
        mosquitto_property_free_all(&textProperties_);
    }

    MqttReaderClient(const MqttReaderClient &) = delete;
    MqttReaderClient &operator=(const MqttReaderClient &) = delete;

    // The card the reader had in its field before the link followed the hub.
    void SeedState(const std::string &state) { PublishState(state); }

    void SetOnline(bool online)
    {
        online_ = online;
        PublishStatus();
    }

    // A notification of the hub's: this reader's events go to its event topic, or are counted while they
    // cannot go out.
    void OnNotification(const Notification &notification)
    {
        if (notification.reader != reader_)
            return;
        const std::string method = notification.message.value("method", "");
        if (method == "reader.online" || method == "reader.offline")
            SetOnline(method == "reader.online");
        if (method == "card.arrived" || method == "card.left")
            CardChanged(notification.message);
        if (!connected_ || unacknowledged_ >= kMaxUnacknowledged || !Publish(eventTopic_, *notification.text)) {
            ++missed_;
            GatewayMetrics().Add("quelt_gateway_mqtt_events_missed_total", {{"reader", reader_}});
        }
    }

    const std::string &reader() const { return reader_; }

private:
    [[noreturn]] void Fail(const std::string &what)
    {
        mosquitto_destroy(mosq_);
        mosquitto_property_free_all(&jsonProperties_);
        mosquitto_property_free_all(&textProperties_);
        throw SettingsError("MQTT: the broker client refused " + what);
    }

    // Publishes with the JSON properties, or with `properties` (which hold them) where given.
    bool Publish(const std::string &topic, const std::string &payload, bool retain = false,
                 const mosquitto_property *properties = nullptr)
    {
        int mid = 0;
        ++unacknowledged_;
        int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                      kQos, retain, properties ? properties : jsonProperties_);
        if (rc != MOSQ_ERR_SUCCESS)
            --unacknowledged_;
        else
            GatewayMetrics().Add("quelt_gateway_mqtt_messages_total", {{"reader", reader_}, {"direction", "out"}});
        return rc == MOSQ_ERR_SUCCESS;
    }

    void PublishStatus()
    {
        // One at a time, so that the retained status is the state last set, whoever publishes it.
        std::lock_guard<std::mutex> lock(statusMutex_);
        if (!connected_)
            return;
        Publish(statusTopic_, online_ ? kOnline : kOffline, true);
        // Plain, for home-automation systems; the broker's last will marks only the JSON status offline (a
        // connection has one will), which is why the discovered entities follow both.
        Publish(home_.availability(), online_ ? "online" : "offline", true, textProperties_);
    }

    // The retained state: the card now in the field, or null; `state` replaces what was there.
    void PublishState(const std::string &state)
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        state_ = state;
        if (connected_)
            Publish(home_.state(), state_, true);
    }

    // A card arrived (its tag id goes to the tag topic, for the tag scanner) or left.
    void CardChanged(const json &message)
    {
        const json &params = message["params"];
        if (message["method"] == "card.left") {
            PublishState("null");
            return;
        }
        PublishState(CardState(&params, std::chrono::system_clock::now()));
        if (connected_ && !Publish(home_.tag(), TagIdOf(params, discovery_ ? discovery_->tagId : "dashed"), false,
                                   textProperties_))
            ++missed_;
    }

    // The reader's discovery configs, retained (or, with `remove`, taken away); nothing without discovery on.
    void PublishDiscovery(bool remove)
    {
        if (!discovery_ || !connected_)
            return;
        for (const RetainedMessage &message : home_.Discovery(*discovery_, statusTopic_, version_, remove))
            Publish(message.topic, message.payload, true);
    }

    // A set command, from a client that may have no response topic (MQTT 3.1.1): the LED and beep calls run,
    // answered nowhere; anything else is refused, and the first refusal logged.
    void Set(const mosquitto_message *message)
    {
        std::string text(static_cast<const char *>(message->payload),
                         static_cast<std::size_t>(message->payloadlen));
        std::string why;
        std::optional<json> call = SetCommand(text, why);
        if (call && !BindCall(*call))
            why = "a call for another reader";
        if (!why.empty()) {
            if (!setRefusalLogged_.exchange(true))
                Log(LogLevel::Warning, "mqtt.set_refused",
                    "MQTT, reader " + reader_ + ": a command on " + home_.set() + " was refused: " + why +
                        " (only the first refusal is logged)",
                    {{"reader", reader_}, {"reason", why}});
            return;
        }
        dispatcher_.Call(
            *call, [](json) {}, {}, {}, "mqtt-set/" + reader_);
    }

    void Connected()
    {
        {
            std::lock_guard<std::mutex> lock(reportMutex_);
            Log(LogLevel::Info, everConnected_ ? "mqtt.back" : "mqtt.connected",
                "MQTT, reader " + reader_ + ": " +
                    (everConnected_ ? "back on the broker " : "connected to the broker ") + url_,
                {{"reader", reader_}, {"broker", url_}});
            everConnected_ = true;
            lastReport_.clear();
        }
        GatewayMetrics().Set("quelt_gateway_mqtt_connected", {{"reader", reader_}}, 1);
        connected_ = true;
        PublishStatus();
        {
            std::lock_guard<std::mutex> lock(statusMutex_);
            Publish(home_.state(), state_, true);
        }
        PublishDiscovery(false);
        mosquitto_subscribe_v5(mosq_, nullptr, requestTopic_.c_str(), kQos, MQTT_SUB_OPT_NO_LOCAL, nullptr);
        mosquitto_subscribe_v5(mosq_, nullptr, home_.set().c_str(), kQos, MQTT_SUB_OPT_NO_LOCAL, nullptr);
        // The home-automation system's birth message: it has (re)started and needs the configs again.
        if (discovery_)
            mosquitto_subscribe_v5(mosq_, nullptr, birthTopic_.c_str(), kQos, 0, nullptr);
        std::uint64_t missed = missed_.exchange(0);
        if (missed > 0) {
            json message = NotificationMessage("events.missed", {{"reader", reader_}, {"count", missed}});
            if (!Publish(eventTopic_, message.dump()))
                missed_ += missed;
        }
    }

    void Disconnected()
    {
        GatewayMetrics().Set("quelt_gateway_mqtt_connected", {{"reader", reader_}}, 0);
        connected_ = false;
        // What the broker had not acknowledged is resent by the client or lost with the session; either way it
        // no longer holds events back.
        unacknowledged_ = 0;
        flushed_.notify_all();
    }

    void Acknowledged()
    {
        if (--unacknowledged_ <= 0)
            flushed_.notify_all();
    }

    // A request on the reader's topic: answered on its response topic with its correlation data; without a
    // response topic only a notification-style call (no id) is carried out, since nobody could hear the answer.
    void Request(const mosquitto_message *message, const mosquitto_property *properties)
    {
        if (message->topic && home_.set() == message->topic) {
            Set(message);
            return;
        }
        if (message->topic && discovery_ && birthTopic_ == message->topic) {
            if (std::string(static_cast<const char *>(message->payload),
                            static_cast<std::size_t>(message->payloadlen)) == "online")
                PublishDiscovery(false);
            return;
        }
        if (!message->topic || requestTopic_ != message->topic)
            return;
        GatewayMetrics().Add("quelt_gateway_mqtt_messages_total", {{"reader", reader_}, {"direction", "in"}});
        char *responseTopic = nullptr;
        void *correlation = nullptr;
        std::uint16_t correlationLength = 0;
        mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false);
        mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation, &correlationLength,
                                       false);
        std::string replyTo = responseTopic ? responseTopic : "";
        std::string correlationData =
            correlation ? std::string(static_cast<const char *>(correlation), correlationLength) : "";
        std::free(responseTopic);
        std::free(correlation);
        if (!replyTo.empty() && !MayAnswerOn(replyTo))
            replyTo.clear();

        std::string text(static_cast<const char *>(message->payload),
                         static_cast<std::size_t>(message->payloadlen));
        bool answerable = !replyTo.empty();
        json request;
        try {
            request = ParseBoundedJson(text);
        } catch (const std::exception &) {
            // Not JSON, or nested past the bound: the dispatcher gives the error, from the text alone.
            if (answerable)
                dispatcher_.CallText(text, Responder(replyTo, correlationData));
            return;
        }
        bool wantsAnswer =
            HasId(request) || (request.is_array() && std::any_of(request.begin(), request.end(), HasId));
        if (wantsAnswer && !answerable)
            return;
        // The topic names the reader: a call must not reach another one through it.
        if (!BindToReader(request)) {
            if (wantsAnswer)
                Responder(replyTo, correlationData)(
                    OtherReaderError(request.is_object() ? request["id"] : json(), reader_));
            return;
        }
        // Each response topic is a client of its own on the reader: its calls wait in a queue of their own.
        dispatcher_.Call(request,
                         answerable ? Responder(replyTo, correlationData) : Dispatcher::Respond([](json) {}), {},
                         WithoutKeys, "mqtt/" + replyTo);
    }

    // Where an answer may go: a topic (no wildcard) that matches a configured response topic filter, and none of
    // the gateway's own (under its prefix) nor the broker's ('$'), whatever the filters say: a client must not
    // have the gateway publish on topics others trust it for.
    bool MayAnswerOn(const std::string &topic) const
    {
        if (mosquitto_pub_topic_check(topic.c_str()) != MOSQ_ERR_SUCCESS || topic.front() == '$' ||
            topic == prefix_ || topic.rfind(prefix_ + "/", 0) == 0)
            return false;
        return std::any_of(responseTopics_.begin(), responseTopics_.end(), [&topic](const std::string &filter) {
            bool matches = false;
            return mosquitto_topic_matches_sub(filter.c_str(), topic.c_str(), &matches) == MOSQ_ERR_SUCCESS &&
                   matches;
        });
    }

    // Sets params.reader to this reader, in each call of a batch; false when a call names another. A batch's
    // elements are calls (an array among them is no request, and the dispatcher says so). readers.list takes the
    // reader too: on a reader's topic it lists that reader.
    bool BindToReader(json &request) const
    {
        if (!request.is_array())
            return BindCall(request);
        return std::all_of(request.begin(), request.end(),
                           [this](json &element) { return element.is_array() || BindCall(element); });
    }

    bool BindCall(json &call) const
    {
        if (!call.is_object())
            return true;  // the dispatcher answers what is no request
        json &params = call["params"];
        if (params.is_null())
            params = json::object();
        if (!params.is_object())
            return true;
        auto named = params.find("reader");
        if (named != params.end() && (!named->is_string() || named->get<std::string>() != reader_))
            return false;
        params["reader"] = reader_;
        return true;
    }

    // The answer goes out through this client if it is still there: a call that ends after the gateway left
    // the broker is answered nowhere.
    // The answer is JSON in UTF-8 (text the dispatcher did not get as UTF-8 is replaced), with the request's
    // correlation data. The keys are out of it already (WithoutKeys, call by call).
    Dispatcher::Respond Responder(std::string topic, std::string correlation)
    {
        return [weak = weak_from_this(), topic = std::move(topic),
                correlation = std::move(correlation)](json response) {
            std::shared_ptr<MqttReaderClient> self = weak.lock();
            if (!self)
                return;
            mosquitto_property *properties = nullptr;
            AddJsonProperties(&properties);
            if (!correlation.empty())
                mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                              static_cast<std::uint16_t>(correlation.size()));
            self->Publish(topic, response.dump(-1, ' ', false, json::error_handler_t::replace), false, properties);
            mosquitto_property_free_all(&properties);
        };
    }

    static MqttReaderClient &Of(void *self) { return *static_cast<MqttReaderClient *>(self); }
    static void OnConnect(mosquitto *, void *self, int rc, int, const mosquitto_property *)
    {
        if (rc == 0)
            Of(self).Connected();
        else
            Of(self).Report(std::string("the broker refused the connection: ") + mosquitto_reason_string(rc));
    }
    static void OnDisconnect(mosquitto *, void *self, int rc, const mosquitto_property *)
    {
        const int error = errno;
        MqttReaderClient &client = Of(self);
        const bool was = client.connected_;
        client.Disconnected();
        if (rc != 0)
            client.Report((was ? "the connection to the broker was lost: " : "cannot reach the broker: ") +
                          Reason(rc, error) + "; trying again");
    }
    static void OnLog(mosquitto *, void *self, int level, const char *text)
    {
        // The client's own errors (a certificate that is not trusted, a name that does not resolve).
        if (level == MOSQ_LOG_ERR && text)
            Of(self).Report(text);
    }

    // One line on standard error for a change in how the broker is reached, not one per retry.
    void Report(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(reportMutex_);
        if (what == lastReport_)
            return;
        lastReport_ = what;
        Log(LogLevel::Warning, "mqtt.state", "MQTT, reader " + reader_ + ", broker " + url_ + ": " + what,
            {{"reader", reader_}, {"broker", url_}, {"state", what}});
    }

    // A libmosquitto error in words; the OS's for an error of the system (connection refused, ...).
    static std::string Reason(int rc, int error = errno)
    {
        if (rc == MOSQ_ERR_ERRNO && error != 0)
            return std::strerror(error);
        return mosquitto_strerror(rc);
    }
    static void OnPublish(mosquitto *, void *self, int, int, const mosquitto_property *)
    {
        Of(self).Acknowledged();
    }
    static void OnMessage(mosquitto *, void *self, const mosquitto_message *message,
                          const mosquitto_property *properties)
    {
        Of(self).Request(message, properties);
    }

    const std::string reader_;
    Dispatcher &dispatcher_;
    const std::string prefix_;
    const std::vector<std::string> responseTopics_;
    const std::string statusTopic_, eventTopic_, requestTopic_;
    mosquitto *mosq_ = nullptr;
    mosquitto_property *jsonProperties_ = nullptr;  // content type and payload format, for what has no other
    mosquitto_property *textProperties_ = nullptr;  // the same for plain text
    const HomeAssistantTopics home_;
    const std::optional<HomeAssistantSettings> discovery_;
    const std::string version_;
    const std::string birthTopic_;
    std::string state_ = "null";  // under statusMutex_: the retained state, published again on each connection
    std::atomic<bool> setRefusalLogged_{false};
    std::string host_;
    int port_ = 0;
    bool running_ = false;  // between Start and Stop, which the gateway's one thread calls
    std::atomic<bool> connected_{false};
    std::atomic<bool> online_{false};
    std::atomic<int> unacknowledged_{0};
    std::atomic<std::uint64_t> missed_{0};
    std::mutex statusMutex_;
    std::mutex reportMutex_;
    std::string lastReport_;
    bool everConnected_ = false;  // under reportMutex_
    const std::string url_;
    std::mutex flushMutex_;
    std::condition_variable flushed_;
};

MqttLink::MqttLink(const MqttSettings &settings, Hub &hub, Dispatcher &dispatcher, const HomeAutomation &home)
    : hub_(hub), dispatcher_(dispatcher), settings_(settings), home_(home)
{
    password_ = settings.passwordFile.empty() ? "" : ReadSecretFile(settings.passwordFile, "password");
    for (const ReaderState &state : hub.Readers())
        clients_.push_back(std::make_shared<MqttReaderClient>(settings, password_, state.name, dispatcher, home));
    try {
        for (const auto &client : clients_)
            client->Start();
    } catch (const SettingsError &) {
        for (const auto &client : clients_)
            client->Stop();
        throw;
    }
    subscription_ = hub.Subscribe([this](const Notification &notification) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &client : clients_)
            client->OnNotification(notification);
    });
    // The state now, after subscribing: a change from here on comes as a notification.
    std::vector<ReaderState> states = hub.Readers();
    for (std::size_t i = 0; i < states.size() && i < clients_.size(); ++i) {
        clients_[i]->SetOnline(states[i].online);
        if (states[i].card) {
            json arrived = CardJson(*states[i].card);
            clients_[i]->SeedState(CardState(&arrived, std::chrono::system_clock::now()));
        }
    }
}

void MqttLink::Reconfigure(const std::vector<std::string> &started, const std::vector<std::string> &stopped)
{
    std::vector<std::shared_ptr<MqttReaderClient>> gone, added;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (std::find(stopped.begin(), stopped.end(), (*it)->reader()) != stopped.end()) {
                gone.push_back(*it);
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto &client : gone)
        client->Stop();  // offline, retained, before it leaves
    for (const std::string &name : started) {
        auto client = std::make_shared<MqttReaderClient>(settings_, password_, name, dispatcher_, home_);
        client->Start();
        added.push_back(client);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.insert(clients_.end(), added.begin(), added.end());
    }
    for (const ReaderState &state : hub_.Readers())
        for (const auto &client : added)
            if (client->reader() == state.name)
                client->SetOnline(state.online);
}

MqttLink::~MqttLink()
{
    hub_.Unsubscribe(subscription_);
    // A handler may still run once after Unsubscribe: it finds no client once the lock is let go.
    std::vector<std::shared_ptr<MqttReaderClient>> clients;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clients.swap(clients_);
    }
    for (const auto &client : clients)
        client->Stop();
}

}  // namespace quelt::gateway
