/*
 * Writes log entries as text or JSON lines to stderr and to the added sinks, and limits how often
 * a recurring entry may be logged. Log formats its line first and takes the lock only to hand it
 * out. It does not consult LogLimiter itself: a caller asks Allow beforehand.
 */
#include "log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <vector>

namespace quelt::gateway {

namespace {

std::atomic<LogFormat> format{LogFormat::Text};
std::mutex lineMutex;  // one line at a time, whole
std::vector<LogSink> sinks;

const char *LevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Info:
        return "info";
    case LogLevel::Warning:
        return "warning";
    case LogLevel::Error:
        return "error";
    }
    return "info";
}

}  // namespace

std::string LogTimestamp()
{
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis));
    return text;
}

void AddLogSink(LogSink sink)
{
    std::lock_guard<std::mutex> lock(lineMutex);
    sinks.push_back(std::move(sink));
}

void SetLogFormat(LogFormat chosen)
{
    format = chosen;
}

void Log(LogLevel level, const std::string &event, const std::string &message, const nlohmann::json &fields)
{
    std::string line;
    // A field called time, level or event replaces the value set here, while message is written
    // last and cannot be replaced. The text form shows neither the event nor the fields.
    if (format == LogFormat::Json) {
        nlohmann::json record = {{"time", LogTimestamp()}, {"level", LevelName(level)}, {"event", event}};
        if (fields.is_object())
            for (const auto &item : fields.items())
                record[item.key()] = item.value();
        record["message"] = message;
        line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
        // A line break in a reason (an OS message, a broker's) would start a line that reads as another entry.
        std::string flat = message;
        for (char &c : flat)
            if (c == '\n' || c == '\r')
                c = ' ';
        line = std::string("quelt-gateway: ") + LevelName(level) + ": " + flat;
    }
    // Sinks run under this lock, so one that calls Log or AddLogSink would wait for itself
    // forever. They get the line without its line break.
    std::lock_guard<std::mutex> lock(lineMutex);
    for (const LogSink &sink : sinks)
        sink(level, event, message, line);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

bool LogLimiter::Allow(const std::string &key, std::chrono::steady_clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = last_.find(key);
    // A refusal leaves the stored time alone, so a steady stream still gets through: with an
    // interval of 60 s, calls at 0, 30 and 60 give yes, no, yes.
    if (found != last_.end()) {
        if (now - found->second < interval_)
            return false;
        found->second = now;
        return true;
    }
    // Old keys are cleared only when the table is full; keys already in it are answered above and
    // never reach this.
    if (last_.size() >= maxKeys_) {
        // Those quiet for a whole interval go; if none has, a newcomer is not logged (the flood is from many).
        for (auto it = last_.begin(); it != last_.end();)
            it = now - it->second >= interval_ ? last_.erase(it) : std::next(it);
        if (last_.size() >= maxKeys_)
            return false;
    }
    last_.emplace(key, now);
    return true;
}

}  // namespace quelt::gateway
