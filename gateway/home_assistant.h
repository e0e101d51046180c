// What a home-automation system finds of a reader on the broker, beside the fleet's topics (mqtt_link.h). Per
// reader NAME, under the fleet's prefix:
//
//   PREFIX/NAME/state          retained: the card now in the field {"uid", "type", "atqa", "sak", "since"}, or
//   null PREFIX/NAME/availability   retained: plain online or offline, as the JSON status says PREFIX/NAME/tag
//   each card that arrives: its tag id (what a tag scanner reports) PREFIX/NAME/set            taken: reader.led
//   and reader.beep as JSON-RPC requests, nothing else (an MQTT 3.1.1
//                              client has no response topic: what needs an answer, a key or a write has no place)
//
// and, with Home Assistant's MQTT discovery on, under its discovery prefix, retained:
//
//   DISCOVERY/tag/OBJECT/config            a tag scanner on PREFIX/NAME/tag
//   DISCOVERY/binary_sensor/OBJECT/config  "card present" on PREFIX/NAME/state
//
// OBJECT is quelt_ and the prefix and reader name with every character outside [A-Za-z0-9_-] as '_'. Both name
// the reader's device. An empty retained config removes them. Nothing here talks to the broker: these are the
// topics and payloads, and the screening of a set command.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quelt::gateway {

struct HomeAssistantSettings {
    std::string discoveryPrefix = "homeassistant";
    // How a card's UID is a tag id where its NDEF carries no home-automation tag URI: "dashed" DE-AD-BE-EF, or
    // "hex" DEADBEEF.
    std::string tagId = "dashed";
};

// "home_assistant": {"discovery_prefix": ..., "tag_id": "dashed" | "hex"}; throws SettingsError.
HomeAssistantSettings ParseHomeAssistant(const nlohmann::json &config, const std::string &where);
// Refuses a discovery prefix that is no plain topic path and a tag id form it does not know; throws SettingsError.
void CheckHomeAssistant(const HomeAssistantSettings &settings);

struct RetainedMessage {
    std::string topic;
    std::string payload;  // empty: removes what the broker retains
};

class HomeAssistantTopics {
public:
    HomeAssistantTopics(std::string prefix, std::string reader);

    const std::string &state() const { return state_; }
    const std::string &availability() const { return availability_; }
    const std::string &tag() const { return tag_; }
    const std::string &set() const { return set_; }

    // The discovery configs of the reader's tag scanner and card-present sensor; with `remove`, the empty
    // retained messages that take them away. `statusTopic` is the fleet's JSON status (the one the broker's last
    // will marks offline): the entities are available while both it and the plain availability say online.
    std::vector<RetainedMessage> Discovery(const HomeAssistantSettings &settings, const std::string &statusTopic,
                                           const std::string &version, bool remove) const;

private:
    std::string prefix_, reader_, object_;
    std::string state_, availability_, tag_, set_;
};

// The state payload for a card.arrived event's params (the card and `since`, an ISO 8601 UTC time), or "null".
std::string CardState(const nlohmann::json *arrived, std::chrono::system_clock::time_point since);

// The tag id of a card.arrived event's params: the id after /tag/ of a home-automation tag URI among its NDEF
// records, else its UID as `form` says ("dashed" or "hex").
std::string TagIdOf(const nlohmann::json &arrived, const std::string &form);

// A set command: the JSON-RPC request to run when it is one object calling reader.led or reader.beep (its id,
// if any, dropped: nobody hears the answer), else nothing and `why` says what was refused.
std::optional<nlohmann::json> SetCommand(const std::string &payload, std::string &why);

}  // namespace quelt::gateway
