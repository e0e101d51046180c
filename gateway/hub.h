// The readers of the gateway and the parties that follow them. Every component that talks to the outside
// world (the WebSocket server, an MQTT link) is a client of the hub and of the dispatcher (dispatcher.h):
//
//   Hub::Subscribe(handler)    every notification of every reader (card.arrived, card.left, reader.online,
//                              reader.offline), as the JSON-RPC notification object the WebSocket sends, with the
//                              reader's name beside it; returns an id for Unsubscribe.
//   Hub::Readers()             each reader's state now (online, the card in its field): with the online and
//                              offline notifications, all there is to know of its state changes.
//   Hub::Find(name)            the reader, to post calls to (the dispatcher does); held, it outlives its
//                              removal by a reload until let go.
//   Hub::Forget(client)        a client has gone: the calls it has waiting on any reader never run, and its
//                              choice of events is forgotten.
//   Hub::ChooseEvent(client, event, on), Hub::Wants(client, method)
//                              the events a WebSocket client chose with rpc.on and rpc.off: one that never chose
//                              gets every event, one that did those it chose alone.
//
// Handlers run on the reader's worker thread, one reader's notifications in order; they must not block (a
// slow party queues or drops, it never holds a reader) and may still be called once just after Unsubscribe
// returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/reader.h"
#include "gateway/settings.h"

namespace quelt::gateway {

struct Notification {
    std::string reader;
    nlohmann::json message;                   // {"jsonrpc": "2.0", "method": ..., "params": {...}}
    std::shared_ptr<const std::string> text;  // `message` serialised, once for every party
};

class Hub {
public:
    using Handler = std::function<void(const Notification &)>;
    using SubscriptionId = std::uint64_t;

    // Opens every reader's link and starts polling it.
    explicit Hub(const Settings &settings);
    ~Hub();  // stops every reader

    // Stops every reader (its worker finishes the call it runs); no handler is called after it returns.
    // The other parties must have stopped calling Find and Readers.
    void Stop();

    SubscriptionId Subscribe(Handler handler);
    void Unsubscribe(SubscriptionId id);

    std::vector<ReaderState> Readers() const;
    std::shared_ptr<Reader> Find(const std::string &name) const;
    void Forget(const Reader::ClientKey &client) const;

    // The events a client may choose (card.arrived, card.left, reader.online, reader.offline).
    static bool IsEvent(const std::string &name);
    // rpc.on (`on`) or rpc.off of one event for `client`: the word rpc-websockets answers for it, "ok" where the
    // choice changed. From the first choice of an event on, the client takes the events it chose alone.
    std::string ChooseEvent(const Reader::ClientKey &client, const std::string &event, bool on);
    // Whether `client` takes the event `method`.
    bool Wants(const Reader::ClientKey &client, const std::string &method) const;

    // Waits until every reader's first poll has ended (its port opened, or why not known), within `timeout`.
    bool WaitFirstPolls(std::chrono::milliseconds timeout) const;

    // The readers of new settings: those whose name, port, rate and address are unchanged keep running (their
    // link, their clients' calls and subscriptions untouched), the others stop, the new ones start (polled as
    // `settings` says). The names of those started and stopped.
    struct Change {
        std::vector<std::string> started, stopped;
    };
    Change Reconfigure(const Settings &settings);

private:
    std::shared_ptr<Reader> Make(const ReaderSetting &setting, unsigned pollMs);
    void Publish(const std::string &method, nlohmann::json params);

    mutable std::mutex choicesMutex_;
    mutable std::map<Reader::ClientKey, std::set<std::string>> choices_;
    mutable std::mutex mutex_;
    std::map<SubscriptionId, std::shared_ptr<const Handler>> handlers_;
    SubscriptionId nextId_ = 1;
    SharedLinks links_;                             // outlives the readers, who hold its links
    mutable std::mutex readersMutex_;               // guards readers_ (never held while a reader stops)
    std::vector<std::shared_ptr<Reader>> readers_;  // last: their workers publish through the above
};

// {"jsonrpc": "2.0", "method": method, "params": params}
nlohmann::json NotificationMessage(const std::string &method, nlohmann::json params);

}  // namespace quelt::gateway
