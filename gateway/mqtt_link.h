// The gateway on an MQTT broker: each reader has a client of its own, so that the broker's last will can mark
// each reader offline when the gateway dies. Per reader NAME, under the prefix:
//
//   PREFIX/NAME/status   retained {"state": "online"} or {"state": "offline"}; the will publishes the latter
//   PREFIX/NAME/event    QoS 1, the hub's notifications for the reader, as the WebSocket sends them
//   PREFIX/NAME/request  JSON-RPC requests as MQTT 5 messages; answered on their response topic with their
//                        correlation data, where the response topic filters allow (never under PREFIX or '$')
//   PREFIX/NAME/state, /availability, /tag, /set, and Home Assistant's discovery: home_assistant.h
//
// Each reader's client logs in as the broker user USER/NAME (ReaderUser), so that a broker that ties client ids
// to users lets nobody else take its connection over. Everything published is JSON in UTF-8, and says so.
//
// Nothing here waits on the broker: publishing hands the message to the client's own thread, events that
// cannot go out (the broker away, or too many unacknowledged) are counted and the count published when back.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway/dispatcher.h"
#include "gateway/home_assistant.h"
#include "gateway/hub.h"
#include "gateway/mqtt_settings.h"

namespace quelt::gateway {

class MqttReaderClient;

// What the readers' clients publish for home-automation systems besides (home_assistant.h): discovery, when on,
// naming the gateway's version in each device.
struct HomeAutomation {
    std::optional<HomeAssistantSettings> discovery;
    std::string version;
};

class MqttLink {
public:
    // Connects a client for every reader of the hub (in the background: a broker that is not there yet is
    // tried again with back-off) and starts following the hub. Throws SettingsError for settings libmosquitto
    // refuses (a CA file it cannot use, say).
    MqttLink(const MqttSettings &settings, Hub &hub, Dispatcher &dispatcher, const HomeAutomation &home = {});
    // Publishes every reader offline, disconnects and waits for the clients' threads.
    ~MqttLink();
    MqttLink(const MqttLink &) = delete;
    MqttLink &operator=(const MqttLink &) = delete;

    // After a reload: clients for the readers started, none for those stopped (their status left offline).
    // The broker, its credentials and the prefix stay those the link was made with.
    void Reconfigure(const std::vector<std::string> &started, const std::vector<std::string> &stopped);

private:
    Hub &hub_;
    Dispatcher &dispatcher_;
    const MqttSettings settings_;
    const HomeAutomation home_;
    std::string password_;
    std::mutex mutex_;  // guards clients_ against the hub's handler
    std::vector<std::shared_ptr<MqttReaderClient>> clients_;
    Hub::SubscriptionId subscription_ = 0;
};

}  // namespace quelt::gateway
