#include "reader.h"

#include <algorithm>
#include <iterator>

#ifdef QUELT_PORT_DIAGNOSIS
#include "cli/platform/port_diagnosis.h"
#endif
#include "gateway/log.h"
#include "gateway/metrics.h"
#include "mifare/hex.h"
#include "protocol/reader_status.h"

namespace quelt::gateway {

namespace {

constexpr int kNoCard = static_cast<int>(quelt::ReaderStatus::NoCard);
// A poll needs a short answer: a reader that is gone must not hold its calls up for the library's 3 s.
constexpr unsigned kReceiveTimeoutMs = 1000;
constexpr auto kReopenInterval = std::chrono::seconds(1);
// A card's NDEF records read as it arrives may hold its arrival up this long at most (and the one exchange
// under way then): no more than a poll that gets no answer.
constexpr auto kArrivalNdefBudget = std::chrono::milliseconds(kReceiveTimeoutMs);

// The card's name as the tool gives it: every card of the Classic family by its SAK.
std::string TypeName(std::uint8_t sak)
{
    const mifare::CardType *type = mifare::CardTypeOfSak(sak);
    return type ? type->name : "unknown";
}

}  // namespace

nlohmann::json CardJson(const CardId &card)
{
    return {{"uid", mifare::Hex(card.uid)},
            {"atqa", mifare::Hex(card.atqa)},
            {"sak", mifare::Hex(&card.sak, 1)},
            {"type", TypeName(card.sak)}};
}

Reader::Reader(ReaderSetting setting, std::chrono::milliseconds pollPeriod, SharedLinks &links, EventSink events)
    : setting_(std::move(setting)), pollPeriod_(pollPeriod), links_(links), events_(std::move(events))
{
    state_.name = setting_.name;
    state_.port = setting_.port;
    worker_ = std::thread([this] { Run(); });
}

Reader::~Reader()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
    Close();
}

Reader::Posted Reader::Post(const ClientKey &client, Job &&job)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_ >= kMaxCallsPerReader)
            return Posted::ReaderFull;
        auto calls = std::find_if(turns_.begin(), turns_.end(),
                                  [&](const ClientCalls &each) { return each.client == client; });
        if (calls == turns_.end()) {
            turns_.push_back({client, {}});
            calls = std::prev(turns_.end());
        } else if (calls->jobs.size() >= kMaxCallsPerClient) {
            return Posted::ClientFull;
        }
        calls->jobs.push_back(std::move(job));
        ++waiting_;
    }
    wake_.notify_all();
    return Posted::Queued;
}

void Reader::Cancel(const ClientKey &client)
{
    std::deque<Job> dropped;  // destroyed outside the lock: a job's captures may do anything when they go
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto calls = std::find_if(turns_.begin(), turns_.end(),
                                  [&](const ClientCalls &each) { return each.client == client; });
        if (calls == turns_.end())
            return;
        dropped.swap(calls->jobs);
        waiting_ -= dropped.size();
        turns_.erase(calls);
    }
}

ReaderState Reader::State() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void Reader::Run()
{
    auto nextPoll = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (!turns_.empty()) {
            // The next client's first call; the client, if it has more, goes to the back of the line.
            Job job = std::move(turns_.front().jobs.front());
            turns_.front().jobs.pop_front();
            --waiting_;
            if (turns_.front().jobs.empty())
                turns_.pop_front();
            else if (turns_.size() > 1) {
                turns_.push_back(std::move(turns_.front()));
                turns_.pop_front();
            }
            lock.unlock();
            // A call on a reader that is away tries its port once more first.
            if (!link_)
                Open();
            job(link_, setting_.address);
            job = nullptr;  // its captures go before the lock is taken again
            lock.lock();
        }
        // A poll when it is due, whatever calls are waiting: they must not keep the field's events back.
        if (std::chrono::steady_clock::now() >= nextPoll) {
            lock.unlock();
            Poll();
            lock.lock();
            nextPoll = std::chrono::steady_clock::now() + pollPeriod_;
        }
        if (turns_.empty() && !stopping_)
            wake_.wait_until(lock, nextPoll, [this] { return stopping_ || !turns_.empty(); });
    }
}

bool Reader::Open()
{
    openFailure_.clear();
    link_ = links_.Acquire(setting_.port, setting_.baud, kReceiveTimeoutMs, openFailure_);
#ifdef QUELT_PORT_DIAGNOSIS
    if (!link_ && !IsNetworkPortName(setting_.port)) {
        // The path itself tells why in the OS's words (no such device, permission denied and the group to
        // join), where the library has only its one port error.
        // The library's own words stay where they say as much ("open PATH: No such file or directory").
        std::string cause = cli::DiagnoseSerialPort(setting_.port);
        if (!cause.empty() && !(cause == "no such device" && !openFailure_.empty()))
            openFailure_ = cause;
    }
#endif
    return link_ != nullptr;
}

bool Reader::WaitFirstPoll(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return firstPoll_.wait_for(lock, timeout, [this] { return polled_ || stopping_; });
}

std::string Reader::FailureOf(quelt_link *link, int status) const
{
    if (link == nullptr)
        return openFailure_;
    return status == ERR_COMM || status == ERR_FRAME ? LastError(link) : "";
}

void Reader::Close()
{
    if (link_)
        links_.Release(link_);
    link_ = nullptr;
}

void Reader::Poll()
{
    if (!link_) {
        // A port that went away is tried again now and then, not at every poll.
        auto now = std::chrono::steady_clock::now();
        if (now < nextOpen_)
            return MarkPolled();
        nextOpen_ = now + kReopenInterval;
        if (!Open()) {
            SetOnline(false, openFailure_);
            return MarkPolled();
        }
    }
    CardId card;
    int status = ScanCard(link_, setting_.address, card);
    if (status == ERR_COMM || status == ERR_PORT) {
        // The reader is not there: closed, so that a port that comes back is opened afresh.
        const std::string error = LastError(link_);
        Close();
        nextOpen_ = std::chrono::steady_clock::now() + kReopenInterval;
        SetCard(std::nullopt);
        SetOnline(false, error);
        return MarkPolled();
    }
    SetOnline(true);
    MarkPolled();
    if (status == STATUS_OK) {
        // A card new to the field: its records, where the public keys open them, go with its arrival.
        // The read has the link until it ends; the arrival waits for it kArrivalNdefBudget at most, and goes
        // without the records when it is not done by then.
        std::optional<nlohmann::json> ndef;
        std::future<std::optional<nlohmann::json>> read;
        if (setting_.ndefOnArrival && State().card != card) {
            read = StartArrivalNdef(link_, setting_.address);
            if (read.wait_for(kArrivalNdefBudget) == std::future_status::ready)
                ndef = read.get();
        }
        SetCard(card, std::move(ndef));
        if (read.valid())
            read.wait();
    } else if (status == kNoCard)
        SetCard(std::nullopt);
    // Any other status (a card leaving in the middle of the scan, a garbled reply) says nothing sure of the
    // field: the next poll will.
}

void Reader::MarkPolled()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (polled_)
            return;
        polled_ = true;
    }
    firstPoll_.notify_all();
}

void Reader::SetOnline(bool online, const std::string &error)
{
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changed = state_.online != online;
        // One line when the log first learns the reader's state, when it changes, and when the cause of its
        // absence does (the device came back with the wrong permissions, say): never one per poll.
        const bool report = !reported_ || changed || (!online && state_.error != error);
        const bool first = !reported_;
        reported_ = true;
        state_.online = online;
        state_.error = online ? "" : error;  // the latest cause while it stays away
        if (report)
            LogState(online, first, error);
        if (!changed)
            return;
    }
    nlohmann::json params = {{"reader", setting_.name}};
    if (!online)
        params["error"] = error;
    events_(online ? "reader.online" : "reader.offline", params);
}

void Reader::SetCard(const std::optional<CardId> &card, std::optional<nlohmann::json> ndef)
{
    std::optional<CardId> before;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_.card == card)
            return;
        before = state_.card;
        state_.card = card;
    }
    if (before)
        events_("card.left", {{"reader", setting_.name}, {"uid", mifare::Hex(before->uid)}});
    if (card) {
        nlohmann::json params = CardJson(*card);
        params["reader"] = setting_.name;
        if (ndef)
            params["ndef"] = std::move(*ndef);
        events_("card.arrived", params);
    }
}

void Reader::LogState(bool online, bool first, const std::string &error) const
{
    GatewayMetrics().Set("quelt_gateway_reader_online", {{"reader", setting_.name}}, online ? 1 : 0);
    const nlohmann::json fields = {{"reader", setting_.name}, {"port", setting_.port}};
    const std::string which = "reader " + setting_.name + " (" + setting_.port + ")";
    if (online) {
        Log(LogLevel::Info, "reader.online", which + (first ? " is online" : " is back online"), fields);
        return;
    }
    nlohmann::json withCause = fields;
    withCause["cause"] = error;
    std::string cause = error.empty() ? "it does not answer" : error;
    std::string advice;
    if (error == "no such device" || error.find("No such file or directory") != std::string::npos)
        advice = "; check that it is plugged in and that the port's name is right (the service tries again "
                 "every second)";
    else if (first || error.rfind("permission denied", 0) == 0)
        advice = "; the service tries again every second";
    Log(LogLevel::Warning, "reader.offline",
        which + (first ? " cannot be opened: " : " is offline: ") + cause + advice, withCause);
}

}  // namespace quelt::gateway
