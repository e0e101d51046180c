#include "server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "gateway/log.h"
#include "gateway/metrics.h"
#include "gateway/page/page_assets.h"

namespace quelt::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);
// A newcomer past max_clients: its request is read within this, then answered 503. At most kMaxRefusing are
// answered at once; past them a newcomer is closed unanswered.
constexpr auto kRefusalTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxRefusing = 64;
// After the last response a connection reads (and discards) what the client still sends, for so long and so
// much, before closing: closed with unread bytes, the socket would be reset and the response lost with it.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kMaxLingerBytes = kMaxMessageBytes;
// Back-off after a failed accept (no descriptor left, say): from the first to the most, doubling.
constexpr auto kAcceptBackOffFirst = std::chrono::milliseconds(50);
constexpr auto kAcceptBackOffMost = std::chrono::milliseconds(1000);
// What every response carries: the page runs only its own files, is framed by nobody, and is fetched afresh
// (it is compiled into the program, so it changes when the program does).
void SecurityHeaders(http::response<http::string_body> &response)
{
    response.set(http::field::server, "quelt-gateway");
    response.set("Content-Security-Policy",
                 "default-src 'self'; connect-src 'self'; img-src 'self' data:; object-src 'none'; "
                 "base-uri 'none'; frame-ancestors 'none'; form-action 'none'");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("X-Frame-Options", "DENY");
    response.set("Referrer-Policy", "no-referrer");
    response.set(http::field::cache_control, "no-cache");
}

http::response<http::string_body> Plain(http::status status, const std::string &text, unsigned version)
{
    http::response<http::string_body> response{status, version};
    SecurityHeaders(response);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = text + "\n";
    response.keep_alive(false);
    response.prepare_payload();
    return response;
}

std::string_view PathOf(std::string_view target)
{
    return target.substr(0, target.find_first_of("?#"));
}

// The value of `key` in the target's query ("?reader=front"), percent-decoded; nullopt where it is absent.
std::optional<std::string> QueryValue(std::string_view target, std::string_view key)
{
    std::size_t start = target.find('?');
    if (start == std::string_view::npos)
        return std::nullopt;
    std::string_view query = target.substr(start + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        std::string_view pair = query.substr(0, query.find('&'));
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
        std::size_t equals = pair.find('=');
        if (pair.substr(0, equals) != key)
            continue;
        std::string_view raw = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        std::string value;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            auto hex = [](char c) {
                return c >= '0' && c <= '9'   ? c - '0'
                       : c >= 'a' && c <= 'f' ? c - 'a' + 10
                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
            };
            if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
                value += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
                i += 2;
            } else {
                value += raw[i] == '+' ? ' ' : raw[i];
            }
        }
        return value;
    }
    return std::nullopt;
}

// How often /metrics renders its text at most; scrapes between get the last one, so that a flood of them
// cannot hold the counters' lock against the card calls that count.
constexpr auto kExpositionReuse = std::chrono::milliseconds(100);

// What a WebSocket offers the server's stop.
class GoingAway {
public:
    virtual ~GoingAway() = default;
    // From any thread: the connection is closed with 1001.
    virtual void GoAway() = 0;
};

// What the connections share, held by each of them.
struct Shared {
    Shared(AccessPolicy policy, Hub &hub, const Dispatcher &dispatcher, std::optional<ssl::context> tls,
           std::chrono::milliseconds ping, std::size_t maxClients, bool mqtt)
        : policy_(std::make_shared<const AccessPolicy>(std::move(policy))), hub(hub), dispatcher(dispatcher),
          tlsContext(std::move(tls)), tls(tlsContext.has_value()), ping(ping), maxClients(maxClients), mqtt(mqtt)
    {
    }

    // The rules now: a reload puts new ones in place for the requests that come after it.
    std::shared_ptr<const AccessPolicy> Policy() const
    {
        std::lock_guard<std::mutex> lock(policyMutex_);
        return policy_;
    }
    void SetPolicy(AccessPolicy policy)
    {
        auto made = std::make_shared<const AccessPolicy>(std::move(policy));
        std::lock_guard<std::mutex> lock(policyMutex_);
        policy_ = std::move(made);
    }

    // The text of /metrics, rendered at most every kExpositionReuse.
    std::shared_ptr<const std::string> Exposition()
    {
        std::lock_guard<std::mutex> lock(expositionMutex_);
        auto now = std::chrono::steady_clock::now();
        if (!exposition_ || now - rendered_ >= kExpositionReuse) {
            exposition_ = std::make_shared<const std::string>(GatewayMetrics().Exposition());
            rendered_ = now;
        }
        return exposition_;
    }

private:
    mutable std::mutex policyMutex_;
    std::shared_ptr<const AccessPolicy> policy_;
    std::mutex expositionMutex_;
    std::shared_ptr<const std::string> exposition_;
    std::chrono::steady_clock::time_point rendered_;

public:
    Hub &hub;
    const Dispatcher &dispatcher;
    std::optional<ssl::context> tlsContext;
    bool tls;
    std::chrono::milliseconds ping;
    std::size_t maxClients;
    const bool mqtt;                       // the gateway is on a broker: /healthz says whether it is connected
    LogLimiter refusals;                   // a refused client is logged once a minute per address
    std::atomic<std::size_t> clients{0};   // connections being served
    std::atomic<std::size_t> refusing{0};  // connections being answered 503
    std::atomic<std::uint64_t> nextSocket{1};

    // The WebSockets open, so that a stop can close them; `stopped` is called when the last one has gone.
    std::mutex mutex;
    std::map<std::uint64_t, std::weak_ptr<GoingAway>> sockets;
    bool stopping = false;
    std::function<void()> stopped;

    // Whether the server is stopping (the socket is then to go away at once).
    bool Register(std::uint64_t id, std::weak_ptr<GoingAway> socket)
    {
        std::lock_guard<std::mutex> lock(mutex);
        sockets[id] = std::move(socket);
        return stopping;
    }

    bool Stopping()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    }

    void Unregister(std::uint64_t id)
    {
        std::function<void()> last;
        {
            std::lock_guard<std::mutex> lock(mutex);
            sockets.erase(id);
            if (stopping && sockets.empty())
                last.swap(stopped);
        }
        if (last)
            last();
    }
};

// A connection counted (among those served, or those refused) for as long as it lives.
struct ReleaseSlot {
    void operator()(std::atomic<std::size_t> *count) const { --*count; }
};
using Slot = std::unique_ptr<std::atomic<std::size_t>, ReleaseSlot>;

// One WebSocket at /api: requests in, responses and notifications out through a bounded queue. Its calls queue
// on the readers under a key of its own, dropped when it closes.
template <typename Stream>
class WebSocketSession : public GoingAway, public std::enable_shared_from_this<WebSocketSession<Stream>> {
public:
    WebSocketSession(Stream &&stream, std::shared_ptr<Shared> shared, Slot slot)
        : ws_(std::move(stream)), shared_(std::move(shared)), slot_(std::move(slot)), id_(shared_->nextSocket++),
          key_("ws/" + std::to_string(id_))
    {
    }

    ~WebSocketSession() override
    {
        if (subscription_)
            shared_->hub.Unsubscribe(subscription_);
        shared_->hub.Forget(key_);
        if (registered_) {
            GatewayMetrics().Add("quelt_gateway_websocket_clients", {}, -1);
            shared_->Unregister(id_);
        }
    }

    void Run(http::request<http::string_body> request)
    {
        beast::get_lowest_layer(ws_).expires_never();
        // The stream's own keep-alive closes after one unanswered ping: the pings are the session's (KeepAlive).
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard_ = true; });
        // The message bound is kept here, not by the stream: the stream's closes the socket with the rest of the
        // message unread, and the reset that follows loses the close frame on its way to the client.
        ws_.read_message_max(0);
        bool offersQuelt = Offers(request[http::field::sec_websocket_protocol], kSubprotocol);
        ws_.set_option(websocket::stream_base::decorator([offersQuelt](websocket::response_type &response) {
            response.set(http::field::server, "quelt-gateway");
            // Only ever "quelt": the entry that carries a token is never echoed.
            if (offersQuelt)
                response.set(http::field::sec_websocket_protocol, kSubprotocol);
        }));
        ws_.async_accept(request,
                         beast::bind_front_handler(&WebSocketSession::OnAccept, this->shared_from_this()));
    }

    void GoAway() override
    {
        asio::post(ws_.get_executor(),
                   [self = this->shared_from_this()] { self->CloseWith(websocket::close_code::going_away); });
    }

private:
    enum class State { Open, Closing, Gone };

    void OnAccept(beast::error_code error)
    {
        if (error)
            return;
        registered_ = true;
        GatewayMetrics().Add("quelt_gateway_websocket_clients", {}, 1);
        bool stopping = shared_->Register(id_, this->weak_from_this());
        std::weak_ptr<WebSocketSession> weak = this->shared_from_this();
        subscription_ = shared_->hub.Subscribe([weak](const Notification &notification) {
            auto self = weak.lock();
            if (self && self->shared_->hub.Wants(self->key_, notification.message.value("method", "")))
                self->Send(notification.text);
        });
        ws_.text(true);
        Read();
        if (shared_->ping.count() > 0)
            KeepAlive();
        if (stopping)
            CloseWith(websocket::close_code::going_away);
    }

    void Read()
    {
        ws_.async_read_some(buffer_, kMaxMessageBytes + 1 - buffer_.size(),
                            beast::bind_front_handler(&WebSocketSession::OnRead, this->shared_from_this()));
    }

    void OnRead(beast::error_code error, std::size_t)
    {
        if (error) {
            Forget();  // closed, failed, timed out, or closed by CloseWith
            return;
        }
        heard_ = true;
        spoke_ = true;
        if (buffer_.size() > kMaxMessageBytes) {
            // Closed with 1009; the close reads and drops the rest of the message, then waits for the client's
            // close, so that the close frame reaches it.
            CloseWith(websocket::close_code::too_big);
            return;
        }
        if (!ws_.is_message_done())
            return Read();
        // A stopping service takes no new calls: the message is dropped while the close goes on.
        if (shared_->Stopping()) {
            buffer_.consume(buffer_.size());
            return Read();
        }
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        std::weak_ptr<WebSocketSession> weak = this->shared_from_this();
        auto send = [weak](json message) {
            if (auto self = weak.lock())
                self->Send(std::make_shared<const std::string>(
                    message.dump(-1, ' ', false, json::error_handler_t::replace)));
        };
        // The message's bytes count as pending until every copy of its `respond` has gone: its calls have all
        // ended, answered or dropped (a notification's too, which is never answered).
        pending_ += text.size();
        auto ended = std::shared_ptr<void>(nullptr, [weak, size = text.size()](void *) {
            if (auto self = weak.lock())
                asio::post(self->ws_.get_executor(), [self, size] { self->Ended(size); });
        });
        auto respond = [send, ended](json message) { send(std::move(message)); };
        shared_->dispatcher.CallText(text, respond, send, key_);
        if (pending_ < kMaxPendingBytes)
            return Read();
        // Read again once calls end; until then nothing else may hold the connection.
        paused_ = this->shared_from_this();
    }

    // On the strand: a message's calls have all ended.
    void Ended(std::size_t size)
    {
        pending_ -= size;
        if (!paused_ || pending_ >= kMaxPendingBytes)
            return;
        std::shared_ptr<WebSocketSession> self = std::move(paused_);
        if (state_ == State::Open)
            Read();
    }

    // On the strand: the close handshake with `code`, once, unless the connection has already gone.
    void CloseWith(websocket::close_code code)
    {
        if (state_ != State::Open)
            return;
        Forget();
        state_ = State::Closing;
        ws_.async_close(code, [self = this->shared_from_this()](beast::error_code) {});
    }

    // On the strand, every `ping`: a ping where the client sent no message since the last turn; a client that
    // has answered two pings in a row with nothing at all (no pong, no frame) is dropped as a closed one is.
    void KeepAlive()
    {
        // The waits hold the session weakly: it goes when its connection does, not when its next ping is due.
        pingTimer_.expires_after(shared_->ping);
        pingTimer_.async_wait([weak = this->weak_from_this()](beast::error_code error) {
            std::shared_ptr<WebSocketSession> self = weak.lock();
            if (error || !self || self->state_ != State::Open)
                return;
            // While its reading is held back for its calls to end, its pongs wait unread: it is not silent.
            if (self->heard_ || self->paused_)
                self->unanswered_ = 0;
            else if (self->unanswered_ >= 2)
                return self->Cut();
            self->heard_ = false;
            if (!self->spoke_ && !self->pinging_) {
                self->pinging_ = true;
                ++self->unanswered_;
                self->ws_.async_ping({}, [weak](beast::error_code) {
                    if (auto pinged = weak.lock())
                        pinged->pinging_ = false;
                });
            }
            self->spoke_ = false;
            self->KeepAlive();
        });
    }

    // The connection cut without a close handshake (the client would not answer one), the hub told to forget it.
    void Cut()
    {
        Forget();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    // Nothing more goes out, and the calls still waiting on the readers never run.
    void Forget()
    {
        pingTimer_.cancel();
        if (state_ == State::Open)
            state_ = State::Gone;
        if (subscription_)
            shared_->hub.Unsubscribe(subscription_);
        subscription_ = 0;
        shared_->hub.Forget(key_);
    }

    // From any thread: queued on the connection's strand.
    void Send(std::shared_ptr<const std::string> text)
    {
        asio::post(ws_.get_executor(), [self = this->shared_from_this(), text = std::move(text)]() mutable {
            self->Queue(std::move(text));
        });
    }

    void Queue(std::shared_ptr<const std::string> text)
    {
        if (state_ != State::Open)
            return;
        if (queue_.size() >= kMaxQueuedMessages || queuedBytes_ + text->size() > kMaxQueuedBytes) {
            Drop();
            return;
        }
        queuedBytes_ += text->size();
        queue_.push_back(std::move(text));
        if (queue_.size() == 1)
            Write();
    }

    void Write()
    {
        ws_.async_write(asio::buffer(*queue_.front()),
                        beast::bind_front_handler(&WebSocketSession::OnWrite, this->shared_from_this()));
    }

    void OnWrite(beast::error_code error, std::size_t)
    {
        if (error || state_ != State::Open) {
            queue_.clear();
            return;
        }
        queuedBytes_ -= queue_.front()->size();
        queue_.pop_front();
        if (!queue_.empty())
            Write();
    }

    // A client that does not keep up: the connection is cut and the hub forgets it. The queue goes when the
    // write in flight, which still reads its front, fails.
    void Drop()
    {
        // The message that did not fit, and those that wait behind the one being written.
        GatewayMetrics().Add("quelt_gateway_messages_dropped_total", {},
                             static_cast<double>(1 + (queue_.empty() ? 0 : queue_.size() - 1)));
        Cut();
    }

    websocket::stream<Stream> ws_;
    const std::shared_ptr<Shared> shared_;
    Slot slot_;
    const std::uint64_t id_;
    const Reader::ClientKey key_;
    bool registered_ = false;
    beast::flat_buffer buffer_;
    std::size_t pending_ = 0;                   // kMaxPendingBytes
    std::shared_ptr<WebSocketSession> paused_;  // set: no read waiting, for calls to end
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t queuedBytes_ = 0;
    State state_ = State::Open;
    Hub::SubscriptionId subscription_ = 0;
    asio::steady_timer pingTimer_{ws_.get_executor()};
    bool heard_ = false;       // a frame of any kind came since the last turn of KeepAlive
    bool spoke_ = false;       // a message came since then: the client is not idle
    bool pinging_ = false;     // a ping is being sent
    unsigned unanswered_ = 0;  // pings sent since the last frame heard
};

// One connection's HTTP requests, until one of them becomes a WebSocket. A connection past max_clients
// (`refuse`) has its request answered 503.
template <typename Stream> class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    HttpSession(Stream &&stream, std::shared_ptr<Shared> shared, Slot slot, bool refuse)
        : stream_(std::move(stream)), shared_(std::move(shared)), slot_(std::move(slot)), refuse_(refuse)
    {
    }

    void Run()
    {
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
            beast::get_lowest_layer(stream_).expires_after(Timeout());
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code error) {
                                        if (!error)
                                            self->Read();
                                    });
        } else {
            Read();
        }
    }

private:
    std::chrono::seconds Timeout() const { return refuse_ ? kRefusalTimeout : kRequestTimeout; }

    void Read()
    {
        parser_.emplace();
        parser_->body_limit(kMaxMessageBytes);
        beast::get_lowest_layer(stream_).expires_after(Timeout());
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&HttpSession::OnRead, this->shared_from_this()));
    }

    void OnRead(beast::error_code error, std::size_t)
    {
        if (error == http::error::body_limit || error == http::error::header_limit) {
            Respond(Plain(http::status::payload_too_large, "request too large", 11));
            return;
        }
        if (error)
            return Close();
        http::request<http::string_body> request = parser_->release();
        if (refuse_) {
            http::response<http::string_body> busy =
                Plain(http::status::service_unavailable,
                      "too many clients: the service serves " + std::to_string(shared_->maxClients) +
                          " connections at once; try again later",
                      request.version());
            busy.set(http::field::retry_after, "1");
            return Respond(std::move(busy));
        }
        // Exactly one Host in HTTP/1.1 (RFC 9112 3.2), at most one Origin: of two, the one judged would be this
        // parser's pick, and a proxy or the application behind may take the other.
        if (request.count(http::field::host) > 1 || request.count(http::field::origin) > 1 ||
            (request.version() >= 11 && request.count(http::field::host) == 0))
            return Respond(Plain(http::status::bad_request, "bad request: one Host and at most one Origin",
                                 request.version()));
        std::string host(request[http::field::host]);
        const std::shared_ptr<const AccessPolicy> policy = shared_->Policy();
        if (!policy->HostAllowed(host)) {
            LogRefusal("its Host is not one of the service's names");
            return Respond(Plain(http::status::forbidden,
                                 "forbidden: this service answers only to its own name and to loopback names",
                                 request.version()));
        }
        std::string_view path = PathOf(request.target());
        if (websocket::is_upgrade(request)) {
            if (path != "/api")
                return Respond(Plain(http::status::not_found, "not found", request.version()));
            std::optional<std::string_view> origin;
            if (request.find(http::field::origin) != request.end())
                origin = request[http::field::origin];
            if (!policy->OriginAllowed(origin, host, shared_->tls)) {
                LogRefusal("its Origin is not allowed");
                return Respond(Plain(http::status::forbidden, "forbidden: this origin may not use the readers",
                                     request.version()));
            }
            if (policy->NeedsToken() && !policy->TokenPresented(request[http::field::authorization],
                                                                request[http::field::sec_websocket_protocol])) {
                LogRefusal("it gave no valid token");
                return Respond(Plain(http::status::unauthorized, "a valid token is needed", request.version()));
            }
            std::make_shared<WebSocketSession<Stream>>(std::move(stream_), shared_, std::move(slot_))
                ->Run(std::move(request));
            return;
        }
        if (path == "/api")
            return Respond(Plain(http::status::upgrade_required, "/api is a WebSocket", request.version()));
        if (request.method() != http::verb::get && request.method() != http::verb::head)
            return Respond(Plain(http::status::method_not_allowed, "method not allowed", request.version()));
        if (path == "/healthz" || path == "/metrics") {
            // What a monitor reads: under the token too where one is asked for, in the Authorization header.
            if (policy->NeedsToken() && !policy->TokenPresented(request[http::field::authorization], "")) {
                LogRefusal("it gave no valid token");
                return Respond(Plain(http::status::unauthorized, "a valid token is needed", request.version()));
            }
            return Respond(path == "/healthz" ? Health(request) : MetricsText(request));
        }
        const PageAsset *asset = FindPageAsset(path);
        if (!asset)
            return Respond(Plain(http::status::not_found, "not found", request.version()));
        http::response<http::string_body> response{http::status::ok, request.version()};
        SecurityHeaders(response);
        response.set(http::field::content_type, asset->contentType);
        response.keep_alive(request.keep_alive());
        if (request.method() == http::verb::head)
            response.content_length(asset->body.size());
        else {
            response.body() = std::string(asset->body);
            response.prepare_payload();
        }
        Respond(std::move(response));
    }

    // One line a minute at most for each address refused.
    void LogRefusal(const std::string &why)
    {
        beast::error_code error;
        auto peer = beast::get_lowest_layer(stream_).socket().remote_endpoint(error);
        std::string address = error ? "an unknown address" : peer.address().to_string();
        if (!shared_->refusals.Allow(address))
            return;
        Log(LogLevel::Warning, "client.refused",
            "refused a client at " + address + ": " + why + " (logged once a minute for each address)",
            {{"peer", address}, {"why", why}});
    }

    http::response<http::string_body> Json(http::status status, const json &body,
                                           const http::request<http::string_body> &request)
    {
        http::response<http::string_body> response{status, request.version()};
        SecurityHeaders(response);
        response.set(http::field::content_type, "application/json");
        response.keep_alive(request.keep_alive());
        response.body() = body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        response.prepare_payload();
        if (request.method() == http::verb::head)
            response.body().clear();
        return response;
    }

    // 200 when every reader asked of is online (and the broker connected, where there is one), else 503;
    // either way the body says which are not.
    http::response<http::string_body> Health(const http::request<http::string_body> &request)
    {
        std::optional<std::string> only = QueryValue(request.target(), "reader");
        json readers = json::object();
        bool healthy = true;
        bool mqttUp = true;
        for (const ReaderState &state : shared_->hub.Readers()) {
            if (only && state.name != *only)
                continue;
            json entry = {{"online", state.online}};
            if (!state.online) {
                entry["error"] = state.error;
                healthy = false;
            }
            if (shared_->mqtt) {
                bool connected =
                    GatewayMetrics().Value("quelt_gateway_mqtt_connected", {{"reader", state.name}}) > 0;
                entry["mqtt"] = connected;
                mqttUp = mqttUp && connected;
            }
            readers[state.name] = entry;
        }
        if (only && readers.empty())
            return Json(http::status::not_found, {{"error", "no reader is named \"" + *only + "\""}}, request);
        json mqtt = nullptr;
        if (shared_->mqtt) {
            mqtt = mqttUp ? "connected" : "disconnected";
            healthy = healthy && mqttUp;
        }
        json body = {{"status", healthy ? "ok" : "failing"}, {"readers", readers}, {"mqtt", mqtt}};
        return Json(healthy ? http::status::ok : http::status::service_unavailable, body, request);
    }

    http::response<http::string_body> MetricsText(const http::request<http::string_body> &request)
    {
        http::response<http::string_body> response{http::status::ok, request.version()};
        SecurityHeaders(response);
        response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        response.keep_alive(request.keep_alive());
        std::shared_ptr<const std::string> text = shared_->Exposition();
        if (request.method() == http::verb::head)
            response.content_length(text->size());
        else {
            response.body() = *text;
            response.prepare_payload();
        }
        return response;
    }

    void Respond(http::response<http::string_body> response)
    {
        auto shared = std::make_shared<http::response<http::string_body>>(std::move(response));
        http::async_write(stream_, *shared,
                          [self = this->shared_from_this(), shared](beast::error_code error, std::size_t) {
                              if (error || !shared->keep_alive())
                                  return self->Close();
                              self->Read();
                          });
    }

    // The end of the connection: no more to send, then what the client still sends is read and dropped until
    // it closes too (or kLinger, or kMaxLingerBytes), so that the last response is not lost to a reset.
    void Close()
    {
        beast::error_code ignored;
        auto &lowest = beast::get_lowest_layer(stream_);
        lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
        lowest.expires_after(kLinger);
        Drain();
    }

    void Drain()
    {
        beast::get_lowest_layer(stream_).async_read_some(
            asio::buffer(drain_), [self = this->shared_from_this()](beast::error_code error, std::size_t size) {
                self->drained_ += size;
                if (!error && self->drained_ <= kMaxLingerBytes)
                    return self->Drain();
                beast::error_code ignored;
                beast::get_lowest_layer(self->stream_).socket().close(ignored);
            });
    }

    Stream stream_;
    const std::shared_ptr<Shared> shared_;
    Slot slot_;
    const bool refuse_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::array<char, 4096> drain_{};
    std::size_t drained_ = 0;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(asio::io_context &io, const Settings &settings, AccessPolicy policy, Hub &hub,
         const Dispatcher &dispatcher, std::optional<ssl::context> tls)
        : io(io), acceptor(asio::make_strand(io)), acceptTimer(acceptor.get_executor()),
          stopTimer(acceptor.get_executor()), settings(settings),
          shared(std::make_shared<Shared>(
              std::move(policy), hub, dispatcher, std::move(tls), std::chrono::milliseconds(settings.pingMs),
              settings.maxClients ? settings.maxClients : DefaultMaxClients(), settings.mqtt.has_value()))
    {
    }

    void Accept()
    {
        acceptor.async_accept(asio::make_strand(io),
                              [self = shared_from_this()](beast::error_code error, tcp::socket socket) {
                                  if (error == asio::error::operation_aborted || !self->acceptor.is_open())
                                      return;
                                  if (error)
                                      return self->AcceptLater(error);
                                  self->backOff = {};
                                  self->Serve(std::move(socket));
                                  self->Accept();
                              });
    }

    // An accept that failed (EMFILE when no descriptor is left, ...) is tried again after a while, not at
    // once: the connections waiting stay in the listen queue until a descriptor is free.
    void AcceptLater(beast::error_code error)
    {
        if (backOff == std::chrono::milliseconds{})
            std::cerr << "quelt-gateway: cannot take a connection: " << error.message() << "; trying again"
                      << std::endl;
        backOff = backOff == std::chrono::milliseconds{} ? kAcceptBackOffFirst
                                                         : std::min(2 * backOff, kAcceptBackOffMost);
        acceptTimer.expires_after(backOff);
        acceptTimer.async_wait([self = shared_from_this()](beast::error_code error) {
            if (!error && self->acceptor.is_open())
                self->Accept();
        });
    }

    void Serve(tcp::socket socket)
    {
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        bool refuse = false;
        Slot slot;
        if (shared->clients.fetch_add(1) < shared->maxClients) {
            slot.reset(&shared->clients);
        } else {
            --shared->clients;
            if (shared->refusing.fetch_add(1) >= kMaxRefusing) {
                --shared->refusing;
                socket.close(ignored);
                return;
            }
            slot.reset(&shared->refusing);
            refuse = true;
        }
        if (shared->tlsContext)
            std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
                beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *shared->tlsContext),
                shared, std::move(slot), refuse)
                ->Run();
        else
            std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), shared,
                                                             std::move(slot), refuse)
                ->Run();
    }

    asio::io_context &io;
    tcp::acceptor acceptor;
    asio::steady_timer acceptTimer;  // these three on the acceptor's strand
    asio::steady_timer stopTimer;
    std::chrono::milliseconds backOff{};
    const Settings &settings;
    std::shared_ptr<Shared> shared;
};

Server::Server(asio::io_context &io, const Settings &settings, AccessPolicy policy, Hub &hub,
               const Dispatcher &dispatcher, std::optional<ssl::context> tls)
    : impl_(std::make_shared<Impl>(io, settings, std::move(policy), hub, dispatcher, std::move(tls)))
{
}

Server::~Server()
{
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
}

tcp::endpoint Server::Start()
{
    tcp::endpoint endpoint(asio::ip::make_address(impl_->settings.listenHost), impl_->settings.listenPort);
    tcp::acceptor &acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    impl_->Accept();
    return acceptor.local_endpoint();
}

void Server::SetPolicy(AccessPolicy policy)
{
    impl_->shared->SetPolicy(std::move(policy));
}

void Server::Stop(std::function<void()> done)
{
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto once = [fired, done = std::move(done)] {
        if (!fired->exchange(true))
            done();
    };
    asio::post(impl_->acceptor.get_executor(), [impl = impl_, once] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        impl->acceptTimer.cancel();
        impl->stopTimer.expires_after(kStopWait);
        impl->stopTimer.async_wait([once](beast::error_code) { once(); });
    });
    std::vector<std::shared_ptr<GoingAway>> open;
    Shared &shared = *impl_->shared;
    bool none = false;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.stopping = true;
        for (const auto &entry : shared.sockets)
            if (auto socket = entry.second.lock())
                open.push_back(std::move(socket));
        none = shared.sockets.empty();
        if (!none)
            shared.stopped = once;
    }
    if (none)
        once();
    for (const auto &socket : open)
        socket->GoAway();
}

ssl::context MakeTlsContext(const std::string &certFile, const std::string &keyFile)
{
    ssl::context context(ssl::context::tls_server);
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    beast::error_code error;
    context.use_certificate_chain_file(certFile, error);
    if (error)
        throw SettingsError("--tls-cert " + certFile + ": " + error.message());
    context.use_private_key_file(keyFile, ssl::context::pem, error);
    if (error)
        throw SettingsError("--tls-key " + keyFile + ": " + error.message());
    return context;
}

}  // namespace quelt::gateway
