// One reader the gateway owns: its link, and a worker thread that alone uses it, running the calls given to
// it one at a time and polling the field between them. Each client's calls wait in a bounded queue of their
// own, and the clients with calls waiting are served in turn, one call each, so that no client holds the
// reader for the others. What the poll finds (a card arrives or leaves, the
// reader stops answering or answers again) goes out as events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "gateway/card_work.h"
#include "gateway/settings.h"
#include "gateway/shared_links.h"
#include "quelt.h"

namespace quelt::gateway {

struct ReaderState {
    std::string name;
    std::string port;
    bool online = false;
    std::string error;           // while offline: why, as the library words it ("" when it has no words)
    std::optional<CardId> card;  // the card in the field, as the last poll found it
};

// {"uid", "atqa", "sak", "type"}: a card as the API shows it.
nlohmann::json CardJson(const CardId &card);

// The calls one client may have waiting on one reader, and all clients together; past either, a call is
// refused at once.
constexpr std::size_t kMaxCallsPerClient = 32;
constexpr std::size_t kMaxCallsPerReader = 1024;

class Reader {
public:
    // Who a call is for: a WebSocket connection, an MQTT requester's response topic. Any text, the same for
    // every call of one client.
    using ClientKey = std::string;
    // A call on the reader: `link` is null when the reader's port cannot be opened.
    using Job = std::function<void(quelt_link *link, unsigned address)>;
    // An event: its method ("card.arrived", ...) and its params, the reader's name among them.
    using EventSink = std::function<void(const std::string &method, nlohmann::json params)>;

    // `links` gives the reader its port's link, shared with the other readers on the same line.
    Reader(ReaderSetting setting, std::chrono::milliseconds pollPeriod, SharedLinks &links, EventSink events);
    ~Reader();  // stops the worker and closes the link
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    enum class Posted { Queued, ClientFull, ReaderFull };
    // Queues `job` for `client`, to run on the worker after the client's calls given before it, in the
    // client's turn; never on the caller's thread. Refused (`job` untouched) when the client already has
    // kMaxCallsPerClient calls waiting, or the reader kMaxCallsPerReader.
    Posted Post(const ClientKey &client, Job &&job);
    // Forgets the calls `client` has waiting (it has gone): they never run. A call running goes on to its end.
    void Cancel(const ClientKey &client);

    ReaderState State() const;
    // Waits until the worker's first poll has ended (the port opened, or why not known), or `timeout`.
    bool WaitFirstPoll(std::chrono::milliseconds timeout) const;
    const ReaderSetting &setting() const { return setting_; }
    const std::string &name() const { return setting_.name; }
    // For a call on the worker that failed with `status`: why, as the library words it ("" for nothing), from
    // `link` or, where it is null, from the port's last open.
    std::string FailureOf(quelt_link *link, int status) const;

private:
    void Run();
    void Poll();
    bool Open();
    void Close();
    void SetOnline(bool online, const std::string &error = "");
    void MarkPolled();
    void LogState(bool online, bool first, const std::string &error) const;
    // The card in the field now (nullopt: none), and for a card that arrives the records its event carries.
    void SetCard(const std::optional<CardId> &card, std::optional<nlohmann::json> ndef = std::nullopt);

    const ReaderSetting setting_;
    const std::chrono::milliseconds pollPeriod_;
    SharedLinks &links_;
    const EventSink events_;
    quelt_link *link_ = nullptr;  // the worker's alone
    std::chrono::steady_clock::time_point nextOpen_{};
    std::string openFailure_;  // the worker's alone: why the last open failed

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    struct ClientCalls {
        ClientKey client;
        std::deque<Job> jobs;  // never empty
    };
    std::deque<ClientCalls> turns_;  // the clients with calls waiting, the next to be served first
    std::size_t waiting_ = 0;        // the calls in turns_
    bool stopping_ = false;
    bool polled_ = false;    // the first poll has ended
    bool reported_ = false;  // the log has said whether the reader is online
    mutable std::condition_variable firstPoll_;
    ReaderState state_;
    std::thread worker_;  // last: started once the rest is ready
};

}  // namespace quelt::gateway
