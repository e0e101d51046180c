#include "hub.h"

namespace quelt::gateway {

nlohmann::json NotificationMessage(const std::string &method, nlohmann::json params)
{
    return {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

Hub::Hub(const Settings &settings)
{
    for (const ReaderSetting &setting : settings.readers)
        readers_.push_back(std::make_unique<Reader>(
            setting, std::chrono::milliseconds(settings.pollMs), links_,
            [this](const std::string &method, nlohmann::json params) { Publish(method, std::move(params)); }));
}

Hub::~Hub()
{
    Stop();
}

void Hub::Stop()
{
    readers_.clear();
}

Hub::SubscriptionId Hub::Subscribe(Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    SubscriptionId id = nextId_++;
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
    std::vector<ReaderState> states;
    for (const auto &reader : readers_)
        states.push_back(reader->State());
    return states;
}

Reader *Hub::Find(const std::string &name) const
{
    for (const auto &reader : readers_)
        if (reader->name() == name)
            return reader.get();
    return nullptr;
}

void Hub::Forget(const Reader::ClientKey &client) const
{
    for (const auto &reader : readers_)
        reader->Cancel(client);
}

void Hub::Publish(const std::string &method, nlohmann::json params)
{
    Notification notification;
    notification.reader = params.value("reader", "");
    notification.message = NotificationMessage(method, std::move(params));
    notification.text = std::make_shared<const std::string>(
        notification.message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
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
