// Card events posted to web receivers: each webhook follows the hub and posts each event it takes, as the
// JSON-RPC notification the WebSocket sends, to its URL (Boost.Beast; TLS through OpenSSL with the receiver's
// certificate and name verified). Each POST carries
//
//   X-Quelt-Signature: sha256=HEX     HMAC-SHA256 of the body with the webhook's secret
//   X-Quelt-Delivery: HEX             an id of its own, the same for each try of one event
//   X-Quelt-Timestamp: SECONDS        when the event was taken, in seconds since 1970 (UTC)
//
// A 2xx answer delivers it. A receiver that cannot be reached, closes mid-answer, takes longer than
// kAttemptTimeout or answers 408, 429 or 5xx is tried again after a back-off (kRetryDelays); a redirect or any
// other answer gives up at once (a redirect is not followed: the body and its signature go where configured).
//
// Each webhook has a thread and a bounded queue of its own (WebhookSetting::queue): an event that finds it full is
// dropped and counted; the hub's handler only queues, so no receiver ever holds a reader or another webhook.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gateway/hub.h"
#include "gateway/webhook_settings.h"

namespace quelt::gateway {

constexpr auto kAttemptTimeout = std::chrono::seconds(10);
// The waits after the first, second and third failed try; after the last, the event is given up.
constexpr std::chrono::milliseconds kRetryDelays[] = {std::chrono::milliseconds(500), std::chrono::seconds(2),
                                                      std::chrono::seconds(5)};

// What one webhook has done since the gateway started.
struct WebhookCounters {
    std::string url;  // LoggableUrl
    std::uint64_t delivered = 0;
    std::uint64_t failed = 0;   // given up after its tries, or at once (a redirect, a 4xx)
    std::uint64_t dropped = 0;  // found the queue full
    std::uint64_t retried = 0;  // tries after an event's first
    std::size_t queued = 0;     // waiting now, the one being tried among them
};

// "sha256=" and the HMAC-SHA256 of `body` with `secret`, in lower-case hex.
std::string WebhookSignature(const std::string &secret, const std::string &body);

class WebhookSender;

class Webhooks {
public:
    // Reads each secret, starts each webhook's thread and follows the hub. Throws SettingsError for a secret
    // or CA file that cannot be used.
    Webhooks(const std::vector<WebhookSetting> &settings, Hub &hub);
    // Stops following the hub; a try under way is cut off, what is queued is dropped.
    ~Webhooks();
    Webhooks(const Webhooks &) = delete;
    Webhooks &operator=(const Webhooks &) = delete;

    std::vector<WebhookCounters> Counters() const;
    // Whether `settings` are the ones these webhooks run, each secret file's content included (a secret
    // rewritten in place is a change). Throws SettingsError for a secret file that cannot be read.
    bool Runs(const std::vector<WebhookSetting> &settings) const;

private:
    Hub &hub_;
    std::shared_ptr<std::vector<std::unique_ptr<WebhookSender>>> senders_;
    Hub::SubscriptionId subscription_ = 0;
};

}  // namespace quelt::gateway
