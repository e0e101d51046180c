// The gateway's log: one line on standard error for each thing an operator needs to know, with a level, as
// text for a person or journald ("quelt-gateway: warning: ...") or as JSON lines for a log shipper. Nothing
// that goes through it may hold a key, a token or a password: its callers pass names, states and reasons only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace quelt::gateway {

enum class LogLevel { Info, Warning, Error };
enum class LogFormat { Text, Json };

// From the start, before anything is logged; text by default.
void SetLogFormat(LogFormat format);

// Where each line goes besides standard error (a service's file, the Windows event log): called with the line as
// written (without its line break), one line at a time. Set before the first line is logged.
using LogSink = std::function<void(LogLevel level, const std::string &event, const std::string &message,
                                   const std::string &line)>;
void AddLogSink(LogSink sink);

// The moment now as the JSON lines give it: RFC 3339 in UTC, to the millisecond.
std::string LogTimestamp();

// One line: `event` names what happened ("reader.offline", "mqtt.refused", ...), `message` says it for a
// person, `fields` (an object) carries its parts for a machine (the JSON line holds them; the text line holds
// the message alone).
void Log(LogLevel level, const std::string &event, const std::string &message,
         const nlohmann::json &fields = nlohmann::json::object());

// Whether a line about `key` (a peer's address) may be logged now: once per `interval` for each key, so that a
// client knocking again and again makes one line a minute, not a flood. Remembers a bounded number of keys.
class LogLimiter {
public:
    explicit LogLimiter(std::chrono::steady_clock::duration interval = std::chrono::minutes(1),
                        std::size_t maxKeys = 4096)
        : interval_(interval), maxKeys_(maxKeys)
    {
    }
    bool Allow(const std::string &key,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

private:
    std::mutex mutex_;
    const std::chrono::steady_clock::duration interval_;
    const std::size_t maxKeys_;
    std::map<std::string, std::chrono::steady_clock::time_point> last_;
};

}  // namespace quelt::gateway
