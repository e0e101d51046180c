// A scripted server on a free loopback port, for the byte-exact cases a real device server cannot be made to
// play (a silent one, a hostile one, one that confirms another rate): each connection it accepts runs the
// script in a thread of its own until the script returns or the server is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quelt::test {

using Bytes = std::vector<std::uint8_t>;

class ScriptedServer {
public:
    using Script = std::function<void(int connection)>;
    explicit ScriptedServer(Script script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    unsigned port() const { return port_; }
    std::string Name(const std::string &scheme) const;  // SCHEME://127.0.0.1:PORT
    int connections() const { return connections_; }
    // The script sees this go true when the server is being destroyed.
    bool stopping() const { return stopping_; }

private:
    void Serve();

    Script script_;
    int listener_ = -1;
    unsigned port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// What the client sends within `ms` (all of it, however it is split).
Bytes ReceiveFor(int connection, int ms);
void Send(int connection, const Bytes &bytes);
// Ends the connection with a reset rather than an orderly close.
void Reset(int connection);

// The server's half of an RFC 2217 open: agrees to the options and answers the line settings, confirming
// `baud` as the rate in force. Returns what the client sent.
Bytes AgreeToComPort(int connection, std::uint32_t baud);

// The requests a client sends, a frame at a time, with Telnet commands taken out when `telnet` (an RFC 2217
// client) and a doubled 0xFF read as one: a server script that answers like a reader.
class RequestReader {
public:
    RequestReader(int connection, bool telnet) : connection_(connection), telnet_(telnet) {}
    // The next request's address and payload; nullopt once the client closed, or when `ms` pass first.
    std::optional<Bytes> Next(int ms);
    bool closed() const { return closed_; }

private:
    void Take(const std::uint8_t *bytes, std::size_t count);

    int connection_;
    bool telnet_;
    bool closed_ = false;
    enum { Data, Command, Option, Sub, SubCommand } state_ = Data;
    Bytes data_;  // reader bytes not yet taken as a frame
};

// A reply frame: 02, the address, the length, the payload and its check.
Bytes ReplyFrame(std::uint8_t address, const Bytes &payload);

}  // namespace quelt::test
