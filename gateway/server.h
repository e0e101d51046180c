// The gateway's HTTP and WebSocket server on one port: the rules of who may talk to it applied to every
// request, the built-in page's files at every path but /api, and at /api a WebSocket speaking JSON-RPC through
// the dispatcher, with every notification of the hub; /healthz and /metrics for monitors. TLS when a
// certificate is given.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "gateway/access_policy.h"
#include "gateway/dispatcher.h"
#include "gateway/hub.h"
#include "gateway/settings.h"

namespace quelt::gateway {

// The most a WebSocket message or an HTTP request may hold; a larger one closes the connection.
constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
// The messages, and their bytes, a connection may have waiting to be sent; a client that lets more pile up is
// dropped.
constexpr std::size_t kMaxQueuedMessages = 256;
constexpr std::size_t kMaxQueuedBytes = 16 * kMaxMessageBytes;
// The bytes of a connection's messages whose calls have not all ended (answered, or dropped); past them the
// connection's next message is not read until some end, so that a client cannot pile its calls and their
// answers up in the gateway's memory.
constexpr std::size_t kMaxPendingBytes = 2 * kMaxMessageBytes;
// How long a stop waits for the WebSockets to answer its close.
constexpr std::chrono::milliseconds kStopWait{2000};

class Server {
public:
    // `tls` set: every connection is TLS.
    Server(boost::asio::io_context &io, const Settings &settings, AccessPolicy policy, Hub &hub,
           const Dispatcher &dispatcher, std::optional<boost::asio::ssl::context> tls);
    ~Server();

    // Binds and listens; the address it listens on (its port chosen when the settings said 0). Throws
    // boost::system::system_error when the address cannot be bound.
    boost::asio::ip::tcp::endpoint Start();

    // The rules for the requests from now on (a reload's); connections already open keep going.
    void SetPolicy(AccessPolicy policy);

    // Takes no more connections and closes every WebSocket with 1001 (going away); `done` is called, once, on
    // a network thread, when all have closed or after kStopWait.
    void Stop(std::function<void()> done);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The TLS context for a certificate chain and its private key (PEM files): TLS 1.2 and later only. Throws
// SettingsError.
boost::asio::ssl::context MakeTlsContext(const std::string &certFile, const std::string &keyFile);

}  // namespace quelt::gateway
