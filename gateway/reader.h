// One reader the gateway owns: its link, and a worker thread that alone uses it, running the calls given to
// it one at a time and polling the field between them. What the poll finds (a card arrives or leaves, the
// reader stops answering or answers again) goes out as events.
#pragma once

#include <chrono>
#include <condition_variable>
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
    std::optional<CardId> card;  // the card in the field, as the last poll found it
};

// {"uid", "atqa", "sak", "type"}: a card as the API shows it.
nlohmann::json CardJson(const CardId &card);

class Reader {
public:
    // A call on the reader: `link` is null when the reader's port cannot be opened.
    using Job = std::function<void(quelt_link *link, unsigned address)>;
    // An event: its method ("card.arrived", ...) and its params, the reader's name among them.
    using EventSink = std::function<void(const std::string &method, nlohmann::json params)>;

    // `links` gives the reader its port's link, shared with the other readers on the same line.
    Reader(ReaderSetting setting, std::chrono::milliseconds pollPeriod, SharedLinks &links, EventSink events);
    ~Reader();  // stops the worker and closes the link
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // Runs `job` on the worker, after the calls given before it; never on the caller's thread.
    void Post(Job job);

    ReaderState State() const;
    const std::string &name() const { return setting_.name; }

private:
    void Run();
    void Poll();
    bool Open();
    void Close();
    void SetOnline(bool online);
    void SetCard(const std::optional<CardId> &card);

    const ReaderSetting setting_;
    const std::chrono::milliseconds pollPeriod_;
    SharedLinks &links_;
    const EventSink events_;
    quelt_link *link_ = nullptr;  // the worker's alone
    std::chrono::steady_clock::time_point nextOpen_{};

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    ReaderState state_;
    std::thread worker_;  // last: started once the rest is ready
};

}  // namespace quelt::gateway
