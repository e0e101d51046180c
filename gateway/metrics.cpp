#include "metrics.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace quelt::gateway {

namespace {

bool ValidName(const std::string &name, bool colon)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              (colon && c == ':')))
            return false;
    return true;
}

// A label value between its quotes: backslash, double quote and line feed escaped.
void AppendLabelValue(std::string &out, const std::string &value)
{
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

// HELP text: backslash and line feed escaped.
std::string HelpText(const std::string &help)
{
    std::string out;
    for (char c : help) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string LabelText(const MetricLabels &labels)
{
    std::string out;
    for (const auto &label : labels) {
        if (!ValidName(label.first, false) || label.first.rfind("__", 0) == 0)
            throw std::logic_error("metric label name " + label.first);
        if (!out.empty())
            out += ',';
        out += label.first;
        out += "=\"";
        AppendLabelValue(out, label.second);
        out += '"';
    }
    return out;
}

std::string Number(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    char text[32];
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        std::snprintf(text, sizeof text, "%.0f", value);
    else
        std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

void Line(std::string &out, const std::string &name, const std::string &labels, const std::string &value)
{
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    out += value;
    out += '\n';
}

}  // namespace

void Metrics::Describe(const std::string &name, Kind kind, const std::string &help)
{
    if (!ValidName(name, true) || kind == Kind::Histogram)
        throw std::logic_error("metric " + name);
    std::lock_guard<std::mutex> lock(mutex_);
    Family &family = families_[name];
    family.kind = kind;
    family.help = help;
}

void Metrics::DescribeHistogram(const std::string &name, const std::string &help, std::vector<double> bounds)
{
    if (!ValidName(name, true) || bounds.empty())
        throw std::logic_error("metric " + name);
    for (std::size_t i = 1; i < bounds.size(); ++i)
        if (!(bounds[i - 1] < bounds[i]))
            throw std::logic_error("metric " + name + ": bounds must rise");
    std::lock_guard<std::mutex> lock(mutex_);
    Family &family = families_[name];
    family.kind = Kind::Histogram;
    family.help = help;
    family.bounds = std::move(bounds);
}

Metrics::Family &Metrics::FamilyOf(const std::string &name, Kind kind)
{
    auto found = families_.find(name);
    if (found == families_.end() || (found->second.kind == Kind::Histogram) != (kind == Kind::Histogram))
        throw std::logic_error("metric " + name + " is not described as used");
    return found->second;
}

void Metrics::Add(const std::string &name, const MetricLabels &labels, double amount)
{
    std::string key = LabelText(labels);
    std::lock_guard<std::mutex> lock(mutex_);
    FamilyOf(name, Kind::Counter).samples[key].value += amount;
}

void Metrics::Set(const std::string &name, const MetricLabels &labels, double value)
{
    std::string key = LabelText(labels);
    std::lock_guard<std::mutex> lock(mutex_);
    FamilyOf(name, Kind::Gauge).samples[key].value = value;
}

void Metrics::Remove(const std::string &name, const MetricLabels &labels)
{
    std::string key = LabelText(labels);
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = families_.find(name);
    if (found != families_.end())
        found->second.samples.erase(key);
}

void Metrics::Observe(const std::string &name, const MetricLabels &labels, double value)
{
    std::string key = LabelText(labels);
    std::lock_guard<std::mutex> lock(mutex_);
    Family &family = FamilyOf(name, Kind::Histogram);
    Sample &sample = family.samples[key];
    if (sample.counts.empty())
        sample.counts.assign(family.bounds.size() + 1, 0);
    std::size_t bucket = 0;
    while (bucket < family.bounds.size() && value > family.bounds[bucket])
        ++bucket;
    ++sample.counts[bucket];
    sample.value += value;
}

double Metrics::Value(const std::string &name, const MetricLabels &labels) const
{
    std::string key = LabelText(labels);
    std::lock_guard<std::mutex> lock(mutex_);
    auto family = families_.find(name);
    if (family == families_.end())
        return 0;
    auto sample = family->second.samples.find(key);
    if (sample == family->second.samples.end())
        return 0;
    if (family->second.kind != Kind::Histogram)
        return sample->second.value;
    std::uint64_t count = 0;
    for (std::uint64_t each : sample->second.counts)
        count += each;
    return static_cast<double>(count);
}

std::string Metrics::Exposition() const
{
    std::string out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &entry : families_) {
        const std::string &name = entry.first;
        const Family &family = entry.second;
        static const char *const kinds[] = {"counter", "gauge", "histogram"};
        out += "# HELP " + name + " " + HelpText(family.help) + "\n";
        out += "# TYPE " + name + " " + kinds[static_cast<int>(family.kind)] + "\n";
        for (const auto &sample : family.samples) {
            if (family.kind != Kind::Histogram) {
                Line(out, name, sample.first, Number(sample.second.value));
                continue;
            }
            // Buckets are cumulative: each counts the values up to its bound.
            std::uint64_t cumulative = 0;
            std::string prefix = sample.first.empty() ? "" : sample.first + ",";
            for (std::size_t i = 0; i <= family.bounds.size(); ++i) {
                cumulative += sample.second.counts[i];
                std::string bound = i < family.bounds.size() ? Number(family.bounds[i]) : "+Inf";
                Line(out, name + "_bucket", prefix + "le=\"" + bound + "\"", std::to_string(cumulative));
            }
            Line(out, name + "_sum", sample.first, Number(sample.second.value));
            Line(out, name + "_count", sample.first, std::to_string(cumulative));
        }
    }
    return out;
}

Metrics &GatewayMetrics()
{
    static Metrics *metrics = [] {
        auto *made = new Metrics;  // never destroyed: threads may count until the process ends
        using Kind = Metrics::Kind;
        made->Describe("quelt_gateway_calls_total", Kind::Counter,
                       "JSON-RPC calls answered, by method and status (ok, or the error code)");
        made->DescribeHistogram("quelt_gateway_call_duration_seconds",
                                "Time from a JSON-RPC request to its answer, by method",
                                {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30});
        made->Describe("quelt_gateway_reader_online", Kind::Gauge, "1 while the reader answers, else 0");
        made->Describe("quelt_gateway_card_events_total", Kind::Counter,
                       "Cards that arrived in or left a reader's field");
        made->Describe("quelt_gateway_websocket_clients", Kind::Gauge, "WebSocket clients connected");
        made->Set("quelt_gateway_websocket_clients", {}, 0);
        made->Describe("quelt_gateway_messages_dropped_total", Kind::Counter,
                       "Messages not sent to a WebSocket client that did not keep up (the client is cut)");
        made->Add("quelt_gateway_messages_dropped_total", {}, 0);
        made->Describe("quelt_gateway_mqtt_connected", Kind::Gauge,
                       "1 while the reader's connection to the MQTT broker is up, else 0");
        made->Describe("quelt_gateway_mqtt_messages_total", Kind::Counter,
                       "MQTT messages: requests taken in, messages published out");
        made->Describe("quelt_gateway_mqtt_events_missed_total", Kind::Counter,
                       "Events that could not be published while the broker was away or behind");
        return made;
    }();
    return *metrics;
}

std::string MethodLabel(const std::string &method)
{
    static const char *const known[] = {"readers.list", "card.scan",  "card.read",    "card.write",  "card.value",
                                        "card.dump",    "card.keys",  "card.restore", "card.cancel", "reader.led",
                                        "reader.beep",  "image.save", "image.load"};
    for (const char *name : known)
        if (method == name)
            return method;
    return "other";
}

}  // namespace quelt::gateway
