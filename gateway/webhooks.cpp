/*
 * Posts the hub's notifications to the configured receivers as signed HTTP requests. Webhooks
 * builds a WebhookSender for each setting and subscribes a handler that offers a notification to
 * each sender in turn. Take queues it on the caller's thread; the sender's own worker thread works
 * on the front of the queue, one event at a time and in order, until it is delivered or given up.
 * The two threads share the queue, the counters and the flags under mutex_, which is not held
 * during network work, so a slow receiver fills its own queue and does not hold up the caller.
 */
#include "gateway/webhooks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "gateway/log.h"
#include "gateway/metrics.h"
#include "gateway/settings.h"
#include "mifare/hex.h"

namespace quelt::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// An answer's body is read to its end (a receiver that closes mid-answer has not answered) but never kept
// beyond this.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// 16 random bytes become 32 lower-case hex digits. Take calls this before it touches the queue, so
// a failure here throws with nothing queued or counted.
std::string RandomId()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no random bytes for a delivery id");
    std::string hex = mifare::Hex(bytes, sizeof bytes);
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::tolower(c); });
    return hex;
}

// One event as queued for one receiver. Id and timestamp are set once, in Take, and stay the same
// over the retries, so a receiver can recognise an event it has already had. The body is shared,
// so that several senders can queue an event without a copy of its text each.
struct Delivery {
    std::shared_ptr<const std::string> body;
    std::string id;
    std::int64_t timestamp = 0;
};

enum class Outcome { Delivered, Retry, GiveUp };

constexpr const char *kDeliveries = "quelt_gateway_webhook_deliveries_total";
constexpr const char *kQueueLength = "quelt_gateway_webhook_queue_length";
// The constructor creates a sample for each of these and the destructor removes it, so an outcome
// given to Count must be listed here as well; otherwise its sample would outlive the sender.
constexpr const char *kOutcomes[] = {"delivered", "failed", "retried", "dropped"};

// A hook's label in the metrics: its host, port and path, as logged; never its query (where secrets may go).
std::string MetricLabel(const WebhookSetting &setting)
{
    const std::string url = LoggableUrl(setting);
    return url.substr(url.find("://") + 3);
}

}  // namespace

// HMAC-SHA256 over the exact bytes of the body, with the secret as the key. The digest's 32 bytes
// make 64 hex digits, so the result is 71 characters long with its "sha256=" prefix.
std::string WebhookSignature(const std::string &secret, const std::string &body)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char *>(body.data()), body.size(), digest, &length))
        throw std::runtime_error("HMAC-SHA256 failed");
    std::string hex = mifare::Hex(digest, length);
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::tolower(c); });
    return "sha256=" + hex;
}

// One receiver's queue and the thread that empties it. The constructor starts the worker and the
// destructor stops it; between them, Take, Runs and Counters are called from outside, and the
// private methods but for Count run on the worker.
class WebhookSender {
public:
    // Throws SettingsError when the CA certificates cannot be loaded. That happens before the
    // worker starts: the destructor does not run for a half-built object, and a std::thread
    // destroyed without a join ends the process.
    WebhookSender(WebhookSetting setting, std::string secret)
        : setting_(std::move(setting)), secret_(std::move(secret)), tls_(asio::ssl::context::tls_client)
    {
        counters_.url = LoggableUrl(setting_);
        label_ = MetricLabel(setting_);
        // Each outcome shows from the start, at 0, so that a rate over it needs no first event.
        for (const char *outcome : kOutcomes)
            GatewayMetrics().Add(kDeliveries, {{"hook", label_}, {"outcome", outcome}}, 0);
        GatewayMetrics().Add(kQueueLength, {{"hook", label_}}, 0);
        if (setting_.tls) {
            boost::system::error_code ec;
            tls_.set_verify_mode(asio::ssl::verify_peer, ec);
            // The conditional is there for its side effect, and either call reports through `ec`.
            // With a CA file the system's CAs are not loaded, so a receiver's certificate must
            // then chain to that file.
            if (!ec)
                setting_.caFile.empty() ? tls_.set_default_verify_paths(ec)
                                        : tls_.load_verify_file(setting_.caFile, ec);
            if (ec)
                throw SettingsError("webhook " + counters_.url + ": the CA file " + setting_.caFile + ": " +
                                    ec.message());
        }
        worker_ = std::thread([this] { Run(); });
    }

    // Events still queued are discarded, not sent. The flag is set under the mutex so that the
    // worker cannot test it, find it false and then miss the wake-up before it sleeps.
    ~WebhookSender()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        // Ends a wait for the network. It comes after the flag because RunUntil restarts the
        // context: a stop undone by that restart is still noticed when its loop asks Stopping().
        io_.stop();
        worker_.join();
        // Its samples go with it (a reload that removes the hook); a hook configured again starts at 0.
        for (const char *outcome : kOutcomes)
            GatewayMetrics().Remove(kDeliveries, {{"hook", label_}, {"outcome", outcome}});
        GatewayMetrics().Remove(kQueueLength, {{"hook", label_}});
        // Comes after the join, since the worker signs with secret_ until it ends.
        std::fill(secret_.begin(), secret_.end(), '\0');
    }

    // The worker's lambda holds `this`, so a sender must stay where it was built.
    WebhookSender(const WebhookSender &) = delete;
    WebhookSender &operator=(const WebhookSender &) = delete;

    // On a reader's worker: queues the event or counts it dropped; never waits on the receiver.
    void Take(const Notification &notification)
    {
        // A message without a method yields "", which is not an event that CheckWebhooks lets
        // through, so it is ignored here. The timestamp below is therefore that of a wanted event,
        // in whole seconds, at the moment it was taken and not when it is sent.
        const std::string method = notification.message.value("method", "");
        if (std::find(setting_.events.begin(), setting_.events.end(), method) == setting_.events.end())
            return;
        Delivery delivery{
            notification.text, RandomId(),
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count()};
        bool first = false;
        bool dropped = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The event being tried still counts, as Run removes it after its last try. With a
            // queue of 1, a delivery under way is enough for the next event to be dropped.
            if (queue_.size() >= setting_.queue) {
                ++counters_.dropped;
                dropped = true;
                // Only the first drop of a spell is logged. The spell ends when Run finds the
                // queue empty: one that fills, drains by half and fills again gives no second
                // line.
                first = !dropping_;
                dropping_ = true;
            } else {
                queue_.push_back(std::move(delivery));
                // Under the lock, as the worker's -1, so that the gauge never shows less than nothing.
                GatewayMetrics().Add(kQueueLength, {{"hook", label_}}, 1);
            }
        }
        // Counting and logging wait until the lock is released, so that they do not hold up the
        // worker.
        if (dropped)
            Count("dropped");
        if (first)
            Log(LogLevel::Warning, "webhook.dropping",
                "webhook " + counters_.url + ": its queue is full (" + std::to_string(setting_.queue) +
                    " events): events are dropped, and counted, until it drains",
                {{"webhook", counters_.url}});
        else
            wake_.notify_all();
    }

    // Whether this sender already does what `setting` asks. The host, port and target are not
    // compared, as they follow from the url. The secret is compared besides its path, so a new
    // secret in the same file counts as a change. No lock is needed: setting_ and secret_ keep
    // their values from the constructor to the destructor.
    bool Runs(const WebhookSetting &setting, const std::string &secret) const
    {
        return setting.url == setting_.url && setting.events == setting_.events &&
               setting.secretFile == setting_.secretFile && setting.caFile == setting_.caFile &&
               setting.queue == setting_.queue && secret == secret_;
    }

    // The queue's length is filled into the copy under the same lock, so that it fits the other
    // counts; it includes the event being tried.
    WebhookCounters Counters() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        WebhookCounters counters = counters_;
        counters.queued = queue_.size();
        return counters;
    }

private:
    // Takes mutex_, which is not recursive, so a caller that already holds it would deadlock. Code
    // under the lock reads stopping_ directly.
    bool Stopping() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    }

    // The worker's loop. It holds the mutex except while it waits and during Deliver, which locks
    // it again for itself.
    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Tested before the queue is used, so a stop wins over events that still wait.
            if (stopping_)
                return;
            // Copied, and left at the front during the tries so that it goes on counting towards
            // the limit. Take adds at the back alone, so the pop_front below removes this same
            // event.
            Delivery delivery = queue_.front();
            lock.unlock();
            Deliver(delivery);
            lock.lock();
            queue_.pop_front();
            GatewayMetrics().Add(kQueueLength, {{"hook", label_}}, -1);
            if (queue_.empty())
                dropping_ = false;
        }
    }

    // Every try of one event, with the back-off between them, until it is delivered or given up.
    void Deliver(const Delivery &delivery)
    {
        // One try more than there are delays: delays of 1, 5 and 30 s, say, would allow four
        // tries, with a delay after each but the last.
        const std::size_t tries = std::size(kRetryDelays) + 1;
        for (std::size_t attempt = 0; attempt < tries; ++attempt) {
            std::string why;
            const Outcome outcome = Try(delivery, why);
            // Comes before the outcome is judged, as a try cut short by the stop looks like one
            // that failed. Whatever its outcome, a try that ends after the stop is neither counted
            // nor reported.
            if (Stopping())
                return;
            if (outcome == Outcome::Delivered) {
                std::lock_guard<std::mutex> lock(mutex_);
                ++counters_.delivered;
                Count("delivered");
                Report("");
                return;
            }
            // The last try has to end here: kRetryDelays has no entry for it, and the wait below
            // would read past the end.
            if (outcome == Outcome::GiveUp || attempt + 1 == tries) {
                std::lock_guard<std::mutex> lock(mutex_);
                ++counters_.failed;
                Count("failed");
                Report(why + (outcome == Outcome::GiveUp ? ": given up" : ": given up after its tries"));
                return;
            }
            // The wait gives the mutex up, so Take can go on queuing during the delay. Its notify
            // wakes this thread too, but the predicate looks at stopping_ alone, so a new event
            // does not shorten the delay.
            std::unique_lock<std::mutex> lock(mutex_);
            Report(why + ": trying again");
            ++counters_.retried;
            Count("retried");
            if (wake_.wait_for(lock, kRetryDelays[attempt], [this] { return stopping_; }))
                return;
        }
    }

    void Count(const char *outcome) const
    {
        GatewayMetrics().Add(kDeliveries, {{"hook", label_}, {"outcome", outcome}});
    }

    // One line on standard error for each change in how the receiver answers, not one per event. Under mutex_.
    void Report(const std::string &what)
    {
        // lastReport_ starts empty, and "" stands for a receiver that takes its events, so one
        // that answers well from the start is not reported as back.
        if (what == lastReport_)
            return;
        if (what.empty())
            Log(LogLevel::Info, "webhook.back", "webhook " + counters_.url + ": delivering again",
                {{"webhook", counters_.url}});
        else
            Log(LogLevel::Warning, "webhook.failing", "webhook " + counters_.url + ": " + what,
                {{"webhook", counters_.url}, {"reason", what}});
        lastReport_ = what;
    }

    // Runs the context until `done` or the deadline; false when the deadline or the stop came first, once the
    // operation under way is cut off (`cancel`) and its handler has run: what it refers to is still there.
    bool RunUntil(const bool &done, std::chrono::steady_clock::time_point deadline,
                  const std::function<void()> &cancel)
    {
        // A context that was stopped or has run out of work returns at once from its run functions
        // until it is restarted.
        io_.restart();
        // One operation may need several handlers, hence the loop. `done` is the caller's local,
        // set by a handler on this same thread, so it needs no lock. A result of 0 means that the
        // deadline passed or the context stopped.
        while (!done && !Stopping())
            if (io_.run_one_until(deadline) == 0)
                break;
        if (done)
            return true;
        // The handlers refer to locals of Exchange. Returning before run() has finished them would
        // let a later run write to variables that are gone. The restart is needed because a stop
        // may have left the context stopped.
        cancel();
        io_.restart();
        io_.run();
        return false;
    }

    // Built afresh for each try, from the same delivery.
    http::request<http::string_body> Request(const Delivery &delivery) const
    {
        http::request<http::string_body> request{http::verb::post, setting_.target, 11};
        const bool v6 = setting_.host.find(':') != std::string::npos;
        // The Host header leaves out the scheme's usual port: https gives "hooks.example" on 443
        // and "hooks.example:8443" on 8443. An IPv6 host gets its brackets back, as in
        // "[::1]:8080".
        const bool defaultPort = setting_.port == (setting_.tls ? 443 : 80);
        request.set(http::field::host, (v6 ? "[" + setting_.host + "]" : setting_.host) +
                                           (defaultPort ? "" : ":" + std::to_string(setting_.port)));
        request.set(http::field::user_agent, "quelt-gateway");
        request.set(http::field::content_type, "application/json");
        // Each try opens a connection of its own, so the receiver is told not to keep this one
        // open.
        request.set(http::field::connection, "close");
        // Signed over the very string that becomes the body, so that the receiver can compute the
        // same value from the bytes it gets.
        request.set("X-Quelt-Signature", WebhookSignature(secret_, *delivery.body));
        request.set("X-Quelt-Delivery", delivery.id);
        request.set("X-Quelt-Timestamp", std::to_string(delivery.timestamp));
        request.body() = *delivery.body;
        // Sets Content-Length from the body, so it has to follow the assignment above.
        request.prepare_payload();
        return request;
    }

    // Sorts a status: 204 is delivered, 408, 429 and 503 are tried again, 302 and 404 are given
    // up, since the same request would most likely meet the same answer. `why` is left as it was
    // on success.
    static Outcome OutcomeOf(unsigned status, std::string &why)
    {
        if (status >= 200 && status < 300)
            return Outcome::Delivered;
        why = "the receiver answered " + std::to_string(status);
        if (status >= 300 && status < 400) {
            why += " (a redirect, not followed)";
            return Outcome::GiveUp;
        }
        return status == 408 || status == 429 || status >= 500 ? Outcome::Retry : Outcome::GiveUp;
    }

    // One deadline covers name lookup, connect, handshake, sending and the answer together, so a
    // slow connect leaves less time for the answer. It is on the steady clock, which a change of
    // the system time does not move. Resolver and stream are new for each try, so nothing of a
    // failed connection is carried over.
    Outcome Try(const Delivery &delivery, std::string &why)
    {
        const auto deadline = std::chrono::steady_clock::now() + kAttemptTimeout;
        tcp::resolver resolver(io_);
        beast::ssl_stream<beast::tcp_stream> stream(io_, tls_);
        return Exchange(delivery, resolver, stream, deadline, why);
    }

    // Takes one try through its steps in order, each started as an asynchronous operation and then
    // driven by RunUntil. The first step that fails ends the try, with the reason in `why`.
    Outcome Exchange(const Delivery &delivery, tcp::resolver &resolver,
                     beast::ssl_stream<beast::tcp_stream> &stream, std::chrono::steady_clock::time_point deadline,
                     std::string &why)
    {
        // Shared by the steps, whichever is under way: cancelling an idle resolver or closing a
        // socket that is not open has no effect.
        auto cancel = [&] {
            boost::system::error_code ignored;
            resolver.cancel();
            beast::get_lowest_layer(stream).socket().close(ignored);
        };
        const std::string timeout =
            "no answer within " + std::to_string(std::chrono::seconds(kAttemptTimeout).count()) + " s";
        boost::system::error_code ec;
        // Reused by the steps along with `ec`. It must be false again before the next operation
        // starts, or RunUntil would return at once with the previous step's result.
        bool done = false;
        tcp::resolver::results_type addresses;
        resolver.async_resolve(setting_.host, std::to_string(setting_.port),
                               [&](const boost::system::error_code &e, tcp::resolver::results_type results) {
                                   ec = e;
                                   addresses = std::move(results);
                                   done = true;
                               });
        if (!RunUntil(done, deadline, cancel) || ec) {
            why = done ? "cannot resolve " + setting_.host + ": " + ec.message() : timeout;
            return Outcome::Retry;
        }
        done = false;
        // Tries the resolved addresses one after another until one accepts, all within the same
        // deadline.
        asio::async_connect(beast::get_lowest_layer(stream).socket(), addresses,
                            [&](const boost::system::error_code &e, const tcp::endpoint &) {
                                ec = e;
                                done = true;
                            });
        if (!RunUntil(done, deadline, cancel) || ec) {
            why = done ? "cannot connect: " + ec.message() : timeout;
            return Outcome::Retry;
        }
        // Generic, so that the same exchange runs over the plain TCP stream and over the TLS
        // stream. The request, buffer and parser are its locals and must outlive the operations
        // that use them, which RunUntil sees to by finishing the handlers.
        auto writeAndRead = [&](auto &channel) -> Outcome {
            http::request<http::string_body> request = Request(delivery);
            done = false;
            http::async_write(channel, request, [&](const boost::system::error_code &e, std::size_t) {
                ec = e;
                done = true;
            });
            if (!RunUntil(done, deadline, cancel) || ec) {
                why = done ? "cannot send: " + ec.message() : timeout;
                return Outcome::Retry;
            }
            beast::flat_buffer buffer;
            http::response_parser<http::string_body> parser;
            // Past the limit the read ends with body_limit, handled below: the status has arrived
            // by then and it alone decides the outcome.
            parser.body_limit(kMaxAnswerBytes);
            done = false;
            http::async_read(channel, buffer, parser, [&](const boost::system::error_code &e, std::size_t) {
                ec = e;
                done = true;
            });
            if (!RunUntil(done, deadline, cancel) || ec) {
                // A complete header with too long a body is an answer all the same.
                if (done && ec == http::error::body_limit && parser.is_header_done())
                    return OutcomeOf(parser.get().result_int(), why);
                why = done ? "no complete answer: " + ec.message() : timeout;
                return Outcome::Retry;
            }
            return OutcomeOf(parser.get().result_int(), why);
        };
        // Plain http uses the TCP layer beneath the TLS stream, which then never starts a
        // handshake.
        if (!setting_.tls)
            return writeAndRead(beast::get_lowest_layer(stream));
        boost::system::error_code notAnAddress;  // a name, which the server is told (SNI)
        // Called for its error alone. "::1" parses and leaves it clear, so no name is sent: SNI
        // carries host names, not addresses.
        asio::ip::make_address(setting_.host, notAnAddress);
        if (notAnAddress && !SSL_set_tlsext_host_name(stream.native_handle(), setting_.host.c_str())) {
            why = "cannot set the TLS server name";
            return Outcome::GiveUp;
        }
        stream.set_verify_mode(asio::ssl::verify_peer);
        // A certificate may chain to an accepted CA and yet belong to another host, so the name is
        // checked as well. Both settings must be in place before the handshake, which is when the
        // certificate is verified.
        stream.set_verify_callback(asio::ssl::host_name_verification(setting_.host));
        done = false;
        stream.async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code &e) {
            ec = e;
            done = true;
        });
        if (!RunUntil(done, deadline, cancel) || ec) {
            why = done ? "TLS handshake failed: " + ec.message() : timeout;
            return Outcome::Retry;
        }
        return writeAndRead(stream);
    }

    // Not changed after construction, so both threads read it without the lock.
    WebhookSetting setting_;
    std::string secret_;
    asio::ssl::context tls_;
    asio::io_context io_;  // the worker's alone, but for stop()

    // Guards queue_, stopping_, dropping_, lastReport_ and the numbers in counters_; counters_.url
    // is set before the worker starts and is read without it. Mutable for the const methods that
    // lock it.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Delivery> queue_;  // the front is the one being tried
    bool stopping_ = false;
    bool dropping_ = false;  // since the queue was last empty
    WebhookCounters counters_;
    std::string label_;  // MetricLabel
    std::string lastReport_;
    std::thread worker_;  // last: started once the rest is ready
};

Webhooks::Webhooks(const std::vector<WebhookSetting> &settings, Hub &hub)
    : hub_(hub), senders_(std::make_shared<std::vector<std::unique_ptr<WebhookSender>>>())
{
    GatewayMetrics().Describe(
        kDeliveries, Metrics::Kind::Counter,
        "Webhook events by hook and outcome: delivered, failed (given up), retried (each try "
        "after the first), dropped (the queue was full)");
    GatewayMetrics().Describe(kQueueLength, Metrics::Kind::Gauge,
                              "Webhook events waiting to be posted, the one being tried among them");
    // senders_ keeps the order of the settings, which Runs relies on. A secret or CA file that
    // fails throws here, before the subscription exists, so no handler is left in the hub.
    for (const WebhookSetting &setting : settings)
        senders_->push_back(
            std::make_unique<WebhookSender>(setting, ReadSecretFile(setting.secretFile, "webhook secret")));
    // The handler holds the senders too: one still running just after Unsubscribe finds them there.
    subscription_ = hub.Subscribe([senders = senders_](const Notification &notification) {
        for (const auto &sender : *senders)
            sender->Take(notification);
    });
}

// The senders stop when the last owner of the list lets go, be it this object or the handler's
// copy; their destructors then join the workers.
Webhooks::~Webhooks()
{
    hub_.Unsubscribe(subscription_);
}

// Compares position by position, so the same hooks in another order count as different. It reads
// the secret files again to notice a changed secret, and so throws SettingsError when one can no
// longer be read.
bool Webhooks::Runs(const std::vector<WebhookSetting> &settings) const
{
    if (settings.size() != senders_->size())
        return false;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        std::string secret = ReadSecretFile(settings[i].secretFile, "webhook secret");
        const bool same = (*senders_)[i]->Runs(settings[i], secret);
        // Overwritten before the result is looked at, so that the early return does not skip it.
        std::fill(secret.begin(), secret.end(), '\0');
        if (!same)
            return false;
    }
    return true;
}

// In the order of the settings. The senders are locked one after another, so the counts of
// different hooks may be from slightly different moments.
std::vector<WebhookCounters> Webhooks::Counters() const
{
    std::vector<WebhookCounters> counters;
    for (const auto &sender : *senders_)
        counters.push_back(sender->Counters());
    return counters;
}

}  // namespace quelt::gateway
