#include "server.h"

#include <atomic>
#include <deque>
#include <iostream>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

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

struct Shared {
    AccessPolicy policy;
    Hub &hub;
    const Dispatcher &dispatcher;
    bool tls;
};

// One WebSocket at /api: requests in, responses and notifications out through a bounded queue.
template <typename Stream> class WebSocketSession : public std::enable_shared_from_this<WebSocketSession<Stream>> {
public:
    WebSocketSession(Stream &&stream, const Shared &shared) : ws_(std::move(stream)), shared_(shared) {}

    ~WebSocketSession()
    {
        if (subscription_)
            shared_.hub.Unsubscribe(subscription_);
    }

    void Run(http::request<http::string_body> request)
    {
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(kMaxMessageBytes);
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

private:
    void OnAccept(beast::error_code error)
    {
        if (error)
            return;
        std::weak_ptr<WebSocketSession> weak = this->shared_from_this();
        subscription_ = shared_.hub.Subscribe([weak](const Notification &notification) {
            if (auto self = weak.lock())
                self->Send(notification.text);
        });
        ws_.text(true);
        Read();
    }

    void Read()
    {
        ws_.async_read(buffer_, beast::bind_front_handler(&WebSocketSession::OnRead, this->shared_from_this()));
    }

    void OnRead(beast::error_code error, std::size_t)
    {
        if (error) {
            closed_ = true;
            return;  // closed, failed, or a message above the bound (closed by the stream with 1009)
        }
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        std::weak_ptr<WebSocketSession> weak = this->shared_from_this();
        auto send = [weak](json message) {
            if (auto self = weak.lock())
                self->Send(std::make_shared<const std::string>(
                    message.dump(-1, ' ', false, json::error_handler_t::replace)));
        };
        shared_.dispatcher.CallText(text, send, send, this);
        Read();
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
        if (closed_)
            return;
        if (queue_.size() >= kMaxQueuedMessages) {
            Drop();
            return;
        }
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
        if (error || closed_) {
            closed_ = true;
            queue_.clear();
            return;
        }
        queue_.pop_front();
        if (!queue_.empty())
            Write();
    }

    // A client that does not keep up: the connection is cut and the hub forgets it. The queue goes when the
    // write in flight, which still reads its front, fails.
    void Drop()
    {
        closed_ = true;
        if (subscription_)
            shared_.hub.Unsubscribe(subscription_);
        subscription_ = 0;
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    websocket::stream<Stream> ws_;
    const Shared &shared_;
    beast::flat_buffer buffer_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    bool closed_ = false;
    Hub::SubscriptionId subscription_ = 0;
};

// One connection's HTTP requests, until one of them becomes a WebSocket.
template <typename Stream> class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    HttpSession(Stream &&stream, const Shared &shared) : stream_(std::move(stream)), shared_(shared) {}

    void Run()
    {
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
            beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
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
    void Read()
    {
        parser_.emplace();
        parser_->body_limit(kMaxMessageBytes);
        beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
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
        // Exactly one Host in HTTP/1.1 (RFC 9112 3.2), at most one Origin: of two, the one judged would be this
        // parser's pick, and a proxy or the application behind may take the other.
        if (request.count(http::field::host) > 1 || request.count(http::field::origin) > 1 ||
            (request.version() >= 11 && request.count(http::field::host) == 0))
            return Respond(Plain(http::status::bad_request, "bad request: one Host and at most one Origin",
                                 request.version()));
        std::string host(request[http::field::host]);
        if (!shared_.policy.HostAllowed(host))
            return Respond(Plain(http::status::forbidden,
                                 "forbidden: this service answers only to its own name and to loopback names",
                                 request.version()));
        std::string_view path = PathOf(request.target());
        if (websocket::is_upgrade(request)) {
            if (path != "/api")
                return Respond(Plain(http::status::not_found, "not found", request.version()));
            std::optional<std::string_view> origin;
            if (request.find(http::field::origin) != request.end())
                origin = request[http::field::origin];
            if (!shared_.policy.OriginAllowed(origin, host, shared_.tls))
                return Respond(Plain(http::status::forbidden, "forbidden: this origin may not use the readers",
                                     request.version()));
            if (shared_.policy.NeedsToken() &&
                !shared_.policy.TokenPresented(request[http::field::authorization],
                                               request[http::field::sec_websocket_protocol]))
                return Respond(Plain(http::status::unauthorized, "a valid token is needed", request.version()));
            std::make_shared<WebSocketSession<Stream>>(std::move(stream_), shared_)->Run(std::move(request));
            return;
        }
        if (path == "/api")
            return Respond(Plain(http::status::upgrade_required, "/api is a WebSocket", request.version()));
        if (request.method() != http::verb::get && request.method() != http::verb::head)
            return Respond(Plain(http::status::method_not_allowed, "method not allowed", request.version()));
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

    void Close()
    {
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    Stream stream_;
    const Shared &shared_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(asio::io_context &io, const Settings &settings, AccessPolicy policy, Hub &hub,
         const Dispatcher &dispatcher, std::optional<ssl::context> tls)
        : io(io), acceptor(asio::make_strand(io)), settings(settings),
          tls(std::move(tls)), shared{std::move(policy), hub, dispatcher, this->tls.has_value()}
    {
    }

    void Accept()
    {
        acceptor.async_accept(
            asio::make_strand(io), [self = shared_from_this()](beast::error_code error, tcp::socket socket) {
                if (error == asio::error::operation_aborted)
                    return;
                if (!error) {
                    socket.set_option(tcp::no_delay(true));
                    if (self->tls)
                        std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
                            beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *self->tls),
                            self->shared)
                            ->Run();
                    else
                        std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                                         self->shared)
                            ->Run();
                }
                self->Accept();
            });
    }

    asio::io_context &io;
    tcp::acceptor acceptor;
    const Settings &settings;
    std::optional<ssl::context> tls;
    Shared shared;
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
