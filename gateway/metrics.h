// The gateway's metrics, in one place, for /metrics in the Prometheus text exposition format (version 0.0.4).
// Any part of the gateway counts through the process's registry, GatewayMetrics():
//
//   Describe(name, kind, help)        a counter or gauge family (idempotent); counters' names end in _total
//   DescribeHistogram(name, help, upper bounds)
//   Add(name, labels, amount)         a counter's or gauge's sample grows (a gauge's may shrink: amount < 0)
//   Set(name, labels, value)          a gauge's sample
//   Remove(name, labels)              a sample goes (a reader that was removed)
//   Observe(name, labels, value)      a histogram's sample counts a value
//   Exposition()                      the text a scrape gets
//
// Families named in the calls must have been described (else std::logic_error: a mistake in the program, not in
// its input). Label values are any text; they are escaped as the format asks.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quelt::gateway {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

class Metrics {
public:
    enum class Kind { Counter, Gauge, Histogram };

    void Describe(const std::string &name, Kind kind, const std::string &help);
    void DescribeHistogram(const std::string &name, const std::string &help, std::vector<double> bounds);

    void Add(const std::string &name, const MetricLabels &labels, double amount = 1);
    void Set(const std::string &name, const MetricLabels &labels, double value);
    void Remove(const std::string &name, const MetricLabels &labels);
    void Observe(const std::string &name, const MetricLabels &labels, double value);
    // A sample's value now (a histogram's: its count); 0 for one never set.
    double Value(const std::string &name, const MetricLabels &labels) const;

    std::string Exposition() const;

private:
    struct Sample {
        double value = 0;                   // a counter's or gauge's value; a histogram's sum
        std::vector<std::uint64_t> counts;  // a histogram's: per bound, then the +Inf bucket
    };
    struct Family {
        Kind kind;
        std::string help;
        std::vector<double> bounds;
        std::map<std::string, Sample> samples;  // by the labels as written between the braces
    };
    Family &FamilyOf(const std::string &name, Kind kind);

    mutable std::mutex mutex_;
    std::map<std::string, Family> families_;
};

// The gateway's registry, with its own families described:
//   quelt_gateway_calls_total{method,status}          JSON-RPC calls answered; status "ok" or the error code
//   quelt_gateway_call_duration_seconds{method}       histogram, from the request to its answer
//   quelt_gateway_reader_online{reader}               1 online, 0 offline
//   quelt_gateway_card_events_total{reader,kind}      kind "arrived" or "left"
//   quelt_gateway_websocket_clients                   WebSockets open
//   quelt_gateway_messages_dropped_total              messages to a client that did not keep up (it is cut)
//   quelt_gateway_mqtt_connected{reader}              1 while the reader's broker connection is up
//   quelt_gateway_mqtt_messages_total{reader,direction}  "in" (requests) and "out" (published)
//   quelt_gateway_mqtt_events_missed_total{reader}    events that could not go out while the broker was away
// and, described by the webhooks where some are configured:
//   quelt_gateway_webhook_deliveries_total{hook,outcome}  "delivered", "failed", "retried", "dropped"
//   quelt_gateway_webhook_queue_length{hook}          events waiting, the one being tried among them
Metrics &GatewayMetrics();

// The call methods counted by name; any other is counted as "other", so that a client cannot make the
// exposition grow without bound by calling made-up methods.
std::string MethodLabel(const std::string &method);

}  // namespace quelt::gateway
