/*
 * Keeps the set of running readers and spreads what they report to every subscriber. Each reader
 * gets a callback into Publish, which wraps the event as a notification, serialises it and hands
 * it to the handlers. Three locks guard three separate things: the reader list, the handlers and
 * the clients' choices of events; no method here holds two of them at once. Readers are waited for
 * and let go outside the list's lock, and handlers are called outside theirs.
 */
#include "hub.h"

#include <algorithm>

#include "gateway/metrics.h"

namespace quelt::gateway {

nlohmann::json NotificationMessage(const std::string &method, nlohmann::json params)
{
    return {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

Hub::Hub(const Settings &settings)
{
    for (const ReaderSetting &setting : settings.readers)
        readers_.push_back(Make(setting, settings.pollMs));
}

std::shared_ptr<Reader> Hub::Make(const ReaderSetting &setting, unsigned pollMs)
{
    // The callback holds the hub by plain pointer, so a reader must not outlive it: whoever got
    // one from Find has to let go before the hub is destroyed.
    return std::make_shared<Reader>(
        setting, std::chrono::milliseconds(pollMs), links_,
        [this](const std::string &method, nlohmann::json params) { Publish(method, std::move(params)); });
}

Hub::~Hub()
{
    Stop();
}

void Hub::Stop()
{
    // Taken out under the lock but destroyed after it. A worker ending its last call may still
    // publish, and a handler asking for Readers() would otherwise wait for a lock held by the very
    // stop that waits for the worker. A second call finds an empty list.
    std::vector<std::shared_ptr<Reader>> readers;
    {
        std::lock_guard<std::mutex> lock(readersMutex_);
        readers.swap(readers_);
    }
    readers.clear();
}

bool Hub::WaitFirstPolls(std::chrono::milliseconds timeout) const
{
    // One deadline serves all readers: of 5000 ms, a first reader that takes 3000 leaves 2000 for
    // the rest. Once it has passed, the others are asked with a wait of zero.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::shared_ptr<Reader>> readers;
    {
        std::lock_guard<std::mutex> lock(readersMutex_);
        readers = readers_;
    }
    for (const auto &reader : readers) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!reader->WaitFirstPoll(std::max(left, std::chrono::milliseconds(0))))
            return false;
    }
    return true;
}

Hub::Change Hub::Reconfigure(const Settings &settings)
{
    // The poll interval is not compared, so a reader that stays keeps the one it was made with,
    // even if the new settings give another.
    auto same = [](const ReaderSetting &a, const ReaderSetting &b) {
        return a.name == b.name && a.port == b.port && a.baud == b.baud && a.address == b.address;
    };
    Change change;
    std::vector<std::shared_ptr<Reader>> kept, gone;
    {
        std::lock_guard<std::mutex> lock(readersMutex_);
        for (const auto &reader : readers_) {
            bool stays = std::any_of(settings.readers.begin(), settings.readers.end(),
                                     [&](const ReaderSetting &each) { return same(each, reader->setting()); });
            (stays ? kept : gone).push_back(reader);
        }
    }
    // Those going stop first, so that a reader whose port moved to another name lets the port go first.
    for (const auto &reader : gone)
        change.stopped.push_back(reader->name());
    {
        std::lock_guard<std::mutex> lock(readersMutex_);
        // Only the hub's references go here. `gone` still holds the departing readers, so none is
        // destroyed while the lock is held.
        readers_ = kept;
    }
    gone.clear();  // each stops here, unless a call in progress still holds it: then when that lets go
    // Said once its worker has stopped, so that nothing of it comes after.
    for (const std::string &name : change.stopped) {
        GatewayMetrics().Remove("quelt_gateway_reader_online", {{"reader", name}});
        // Runs on the caller's thread, not a worker's, and before the new readers are made: one
        // whose baud rate changed is reported offline before its successor can report online.
        Publish("reader.offline", {{"reader", name}, {"error", "removed from the configuration"}});
    }
    std::vector<std::shared_ptr<Reader>> readers;
    for (const ReaderSetting &setting : settings.readers) {
        auto found = std::find_if(kept.begin(), kept.end(),
                                  [&](const auto &reader) { return same(setting, reader->setting()); });
        if (found != kept.end()) {
            readers.push_back(*found);
        } else {
            readers.push_back(Make(setting, settings.pollMs));
            change.started.push_back(setting.name);
        }
    }
    {
        std::lock_guard<std::mutex> lock(readersMutex_);
        readers_ = std::move(readers);  // in the configuration's order
    }
    return change;
}

Hub::SubscriptionId Hub::Subscribe(Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    SubscriptionId id = nextId_++;
    // Shared, so that a handler removed while Publish is calling it lives until that call returns.
    handlers_[id] = std::make_shared<const Handler>(std::move(handler));
    return id;
}

void Hub::Unsubscribe(SubscriptionId id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.erase(id);
}

std::vector<ReaderState> Hub::Readers() const
{
    std::lock_guard<std::mutex> lock(readersMutex_);
    std::vector<ReaderState> states;
    for (const auto &reader : readers_)
        states.push_back(reader->State());
    return states;
}

std::shared_ptr<Reader> Hub::Find(const std::string &name) const
{
    std::lock_guard<std::mutex> lock(readersMutex_);
    for (const auto &reader : readers_)
        if (reader->name() == name)
            return reader;
    return nullptr;
}

void Hub::Forget(const Reader::ClientKey &client) const
{
    {
        std::lock_guard<std::mutex> lock(choicesMutex_);
        choices_.erase(client);
    }
    std::lock_guard<std::mutex> lock(readersMutex_);
    for (const auto &reader : readers_)
        reader->Cancel(client);
}

bool Hub::IsEvent(const std::string &name)
{
    return name == "card.arrived" || name == "card.left" || name == "reader.online" || name == "reader.offline";
}

std::string Hub::ChooseEvent(const Reader::ClientKey &client, const std::string &event, bool on)
{
    if (!IsEvent(event))
        return "provided event invalid";
    std::lock_guard<std::mutex> lock(choicesMutex_);
    // The lookup makes the entry, and its presence alone is what Wants takes as a choice. A client
    // that turns card.arrived on and off again is left with an empty set and gets no events,
    // unlike one without an entry.
    std::set<std::string> &chosen = choices_[client];
    if (on)
        return chosen.insert(event).second ? "ok" : "socket has already been subscribed to event";
    return chosen.erase(event) != 0 ? "ok" : "not subscribed";
}

bool Hub::Wants(const Reader::ClientKey &client, const std::string &method) const
{
    std::lock_guard<std::mutex> lock(choicesMutex_);
    auto found = choices_.find(client);
    return found == choices_.end() || found->second.count(method) != 0;
}

void Hub::Publish(const std::string &method, nlohmann::json params)
{
    Notification notification;
    // Read before params is moved into the message below; the name is empty if the event carries
    // none.
    notification.reader = params.value("reader", "");
    if (method == "card.arrived" || method == "card.left")
        GatewayMetrics().Add(
            "quelt_gateway_card_events_total",
            {{"reader", notification.reader}, {"kind", method == "card.arrived" ? "arrived" : "left"}});
    notification.message = NotificationMessage(method, std::move(params));
    notification.text = std::make_shared<const std::string>(
        notification.message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // Copied so that the calls run without the lock, and a handler may itself subscribe or
    // unsubscribe. The price is that one just removed may still be called from this copy.
    std::vector<std::shared_ptr<const Handler>> handlers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &entry : handlers_)
            handlers.push_back(entry.second);
    }
    for (const auto &handler : handlers)
        (*handler)(notification);
}

}  // namespace quelt::gateway
