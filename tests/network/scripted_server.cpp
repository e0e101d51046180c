/*
 * Plays the server side of a connection for tests, with helpers that scripts use to read, send and
 * answer at the byte level. One background thread polls the listening socket, accepts a client,
 * runs the script on it and closes the socket, so clients are served one after another and a
 * second waits in the backlog. The script borrows the descriptor and must not close it. Scripts
 * can drive the raw helpers or let a request reader strip Telnet bytes and cut frames, answering
 * with built reply frames.
 */
#include "tests/network/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/frame.h"

namespace quelt::test {

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
// thread starts last, because it uses the listener at once.
ScriptedServer::ScriptedServer(Script script) : script_(std::move(script))
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

// The join waits for a running script to return, so a long script must watch stopping(). The
// listener is closed after the join because the thread still polls it until then.
ScriptedServer::~ScriptedServer()
{
    stopping_ = true;
    thread_.join();
    close(listener_);
}

std::string ScriptedServer::Name(const std::string &scheme) const
{
    return scheme + "://127.0.0.1:" + std::to_string(port_);
}

void ScriptedServer::Serve()
{
    while (!stopping_) {
        pollfd p = {listener_, POLLIN, 0};
        // The 20 ms limit lets the loop notice stopping_ when no client comes.
        if (poll(&p, 1, 20) <= 0)
            continue;
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        ++connections_;
        script_(connection);
        close(connection);
    }
}

// Waits out the whole time even after bytes arrive, and returns early on a close or an error, with
// what came before it.
Bytes ReceiveFor(int connection, int ms)
{
    Bytes received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return received;
        pollfd p = {connection, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        std::uint8_t buffer[4096];
        const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0)
            return received;
        received.insert(received.end(), buffer, buffer + n);
    }
}

void Send(int connection, const Bytes &bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process.
        const ssize_t n = send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

void Reset(int connection)
{
    // Lingering on with zero seconds makes the later close, done by Serve once the script returns,
    // send the reset.
    linger hard = {1, 0};
    setsockopt(connection, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// Each of the two reads lasts its full 100 ms unless the client goes, so the exchange takes about
// 200 ms.
Bytes AgreeToComPort(int connection, std::uint32_t baud)
{
    constexpr std::uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, DO = 253;
    Bytes sent = ReceiveFor(connection, 100);  // the client's WILL and DO requests
    Send(connection, {IAC, DO, 44, IAC, DO, 0, IAC, WILL, 0, IAC, DO, 3, IAC, WILL, 3});
    Bytes settings = ReceiveFor(connection, 100);
    sent.insert(sent.end(), settings.begin(), settings.end());
    // The server's answers to the baud rate (101, the rate the test gives), data size (102, 8 bits), parity (103,
    // none), stop size (104, 1) and flow control (105, none), sent at once as one literal.
    const auto rate = [baud](int shift) { return static_cast<std::uint8_t>(baud >> shift); };
    const Bytes answers = {
        IAC, SB, 44, 101, rate(24), rate(16), rate(8), rate(0), IAC, SE,  // baud rate
        IAC, SB, 44, 102, 8,        IAC,      SE,                         // data size
        IAC, SB, 44, 103, 1,        IAC,      SE,                         // parity
        IAC, SB, 44, 104, 1,        IAC,      SE,                         // stop size
        IAC, SB, 44, 105, 1,        IAC,      SE,                         // flow control
    };
    Send(connection, answers);
    return sent;
}

// The state outlives the call, so a command split across two reads is still recognised.
void RequestReader::Take(const std::uint8_t *bytes, std::size_t count)
{
    constexpr std::uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, DONT = 254;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t byte = bytes[i];
        if (!telnet_) {
            data_.push_back(byte);
            continue;
        }
        switch (state_) {
        case Data:
            if (byte == IAC)
                state_ = Command;
            else
                data_.push_back(byte);
            break;
        case Command:
            // A second IAC is a literal 0xFF and is stored; a command without an option byte, such
            // as 241, ends here.
            state_ = byte == IAC                    ? (data_.push_back(byte), Data)
                     : byte == SB                   ? Sub
                     : byte >= WILL && byte <= DONT ? Option
                                                    : Data;
            break;
        case Option:
            state_ = Data;
            break;
        case Sub:
            if (byte == IAC)
                state_ = SubCommand;
            break;
        case SubCommand:
            // Anything but SE, a doubled IAC included, leaves the subnegotiation open.
            state_ = byte == SE ? Data : Sub;
            break;
        }
    }
}

std::optional<Bytes> RequestReader::Next(int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // A request: 02, address, n, n payload bytes, check.
        while (!data_.empty() && data_[0] != 0x02)
            data_.erase(data_.begin());
        // The 4 counts the 02, address, length and check: 02 00 02 31 52 and a check make 2 + 4 =
        // 6 bytes, returned as 00 31 52.
        if (data_.size() >= 3 && data_.size() >= data_[2] + 4u) {
            Bytes request(data_.begin() + 1, data_.begin() + 2);
            request.insert(request.end(), data_.begin() + 3, data_.begin() + 3 + data_[2]);
            data_.erase(data_.begin(), data_.begin() + data_[2] + 4);
            return request;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Tested after the buffer, so complete frames already received are still handed out once
        // the client has closed.
        if (closed_ || left.count() <= 0)
            return std::nullopt;
        pollfd p = {connection_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        std::uint8_t buffer[4096];
        const ssize_t n = recv(connection_, buffer, sizeof buffer, 0);
        if (n <= 0)
            closed_ = true;
        else
            Take(buffer, static_cast<std::size_t>(n));
    }
}

// The length travels in one byte, so the payload must not exceed 255 bytes.
Bytes ReplyFrame(std::uint8_t address, const Bytes &payload)
{
    Bytes frame(payload.size() + kFrameOverhead);
    BuildFrame(0x02, address, payload.data(), static_cast<std::uint8_t>(payload.size()), frame.data());
    return frame;
}

}  // namespace quelt::test
