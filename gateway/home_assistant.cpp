/*
 * Turns a reader's name, state and card events into the topics and payloads Home Assistant works
 * with, and screens the commands that come back. Settings are parsed first and judged apart, by
 * CheckHomeAssistant. A topic set is fixed at construction, and Discovery announces those same
 * topics to the other side. CardState and TagIdOf both read the params of an arrival, one for the
 * retained state, the other for the scanner topic. SetCommand works the opposite way, from payload
 * to call.
 */
#include "gateway/home_assistant.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "gateway/bounded_json.h"
#include "gateway/settings.h"

namespace quelt::gateway {

namespace {

using json = nlohmann::json;

const std::string kTagUri = "https://www.home-assistant.io/tag/";
// A tag id longer than this, or holding anything but printable ASCII, is no id a tag of that system carries.
constexpr std::size_t kMaxTagId = 128;

// Prefix "home/quelt" and reader "door 1" give "quelt_home_quelt_door_1". Discovery uses the
// result as one topic level, so a slash from the prefix must not survive.
std::string ObjectId(const std::string &prefix, const std::string &reader)
{
    std::string id = "quelt_" + prefix + "_" + reader;
    std::replace_if(
        id.begin(), id.end(), [](unsigned char c) { return !std::isalnum(c) && c != '_' && c != '-'; }, '_');
    return id;
}

bool IsPlainTopic(const std::string &topic)
{
    if (topic.empty() || topic.front() == '/' || topic.back() == '/' || topic.front() == '$' ||
        topic.find("//") != std::string::npos)
        return false;
    // Taken as unsigned, the bytes of a UTF-8 letter lie above 0x7F and pass; as signed char they
    // could be negative and count as below 0x20.
    return std::none_of(topic.begin(), topic.end(),
                        [](unsigned char c) { return c == '+' || c == '#' || c < 0x20 || c == 0x7F; });
}

std::string IsoTime(std::chrono::system_clock::time_point when)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace

HomeAssistantSettings ParseHomeAssistant(const json &config, const std::string &where)
{
    if (!config.is_object())
        throw SettingsError(where + ": an object such as {\"discovery_prefix\": \"homeassistant\"}");
    HomeAssistantSettings settings;
    for (const auto &entry : config.items()) {
        if (entry.key() != "discovery_prefix" && entry.key() != "tag_id")
            throw SettingsError(where + ": unknown key \"" + entry.key() + "\"");
        // Tested here so that value() below meets a string or nothing, and its own type error
        // cannot arise in place of a SettingsError.
        if (!entry.value().is_string())
            throw SettingsError(where + ": \"" + entry.key() + "\" must be a string");
    }
    settings.discoveryPrefix = config.value("discovery_prefix", settings.discoveryPrefix);
    settings.tagId = config.value("tag_id", settings.tagId);
    return settings;
}

void CheckHomeAssistant(const HomeAssistantSettings &settings)
{
    if (!IsPlainTopic(settings.discoveryPrefix))
        throw SettingsError("home_assistant.discovery_prefix " + settings.discoveryPrefix +
                            ": a topic path without wildcards, empty levels or a leading $ or /");
    if (settings.tagId != "dashed" && settings.tagId != "hex")
        throw SettingsError("home_assistant.tag_id " + settings.tagId + ": \"dashed\" (DE-AD-BE-EF) or \"hex\"");
}

// The topics are built from the members, since the parameters have been moved from by then. This
// relies on the header declaring prefix_ and reader_ first: members are initialised in the order
// of declaration.
HomeAssistantTopics::HomeAssistantTopics(std::string prefix, std::string reader)
    : prefix_(std::move(prefix)), reader_(std::move(reader)), object_(ObjectId(prefix_, reader_)),
      state_(prefix_ + "/" + reader_ + "/state"), availability_(prefix_ + "/" + reader_ + "/availability"),
      tag_(prefix_ + "/" + reader_ + "/tag"), set_(prefix_ + "/" + reader_ + "/set")
{
}

std::vector<RetainedMessage> HomeAssistantTopics::Discovery(const HomeAssistantSettings &settings,
                                                            const std::string &statusTopic,
                                                            const std::string &version, bool remove) const
{
    const std::string tagConfig = settings.discoveryPrefix + "/tag/" + object_ + "/config";
    const std::string sensorConfig = settings.discoveryPrefix + "/binary_sensor/" + object_ + "/config";
    // The topics hang on the discovery prefix, the fleet's prefix and the reader name, so a
    // removal needs the same three values as the announcement it takes back.
    if (remove)
        return {{tagConfig, ""}, {sensorConfig, ""}};
    const json device = {{"name", "quelt reader " + reader_},
                         {"identifiers", json::array({object_})},
                         {"model", "quelt-gateway reader"},
                         {"sw_version", version}};
    const json tag = {{"topic", tag_}, {"device", device}};
    // The template fits what CardState writes: null gives OFF, an object gives ON. The second
    // availability topic carries JSON, so its template picks out the state field.
    const json sensor = {
        {"name", "Card present"},
        {"unique_id", object_ + "_card_present"},
        {"object_id", object_ + "_card_present"},
        {"device_class", "occupancy"},
        {"state_topic", state_},
        {"value_template", "{{ 'OFF' if value_json is none else 'ON' }}"},
        {"payload_on", "ON"},
        {"payload_off", "OFF"},
        {"availability_mode", "all"},
        {"availability", json::array({{{"topic", availability_}},
                                      {{"topic", statusTopic}, {"value_template", "{{ value_json.state }}"}}})},
        {"device", device}};
    return {{tagConfig, tag.dump()}, {sensorConfig, sensor.dump()}};
}

std::string CardState(const json *arrived, std::chrono::system_clock::time_point since)
{
    // The word null is a real payload that stays retained; an empty one would make the broker drop
    // the message instead of saying that no card is there.
    if (!arrived || !arrived->is_object())
        return "null";
    json state = json::object();
    for (const char *field : {"uid", "type", "atqa", "sak"})
        if (arrived->contains(field))
            state[field] = (*arrived)[field];
    state["since"] = IsoTime(since);
    return state.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string TagIdOf(const json &arrived, const std::string &form)
{
    auto ndef = arrived.find("ndef");
    if (ndef != arrived.end() && ndef->is_array())
        for (const json &record : *ndef) {
            if (!record.is_object())
                continue;
            auto uri = record.find("uri");
            if (uri == record.end() || !uri->is_string())
                continue;
            const std::string text = uri->get<std::string>();
            if (text.size() <= kTagUri.size() || text.compare(0, kTagUri.size(), kTagUri) != 0)
                continue;
            std::string id = text.substr(kTagUri.size());
            // An unfit id does not end the search: the next record is tried, and the UID serves if
            // none fits.
            if (id.size() <= kMaxTagId &&
                std::all_of(id.begin(), id.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F; }))
                return id;
        }
    const std::string uid = arrived.value("uid", "");
    if (form == "hex")
        return uid;
    std::string dashed;
    // For DEADBEEF the steps at 0, 2, 4 and 6 give DE-AD-BE-EF. A missing UID gives an empty
    // string, and any form other than hex ends up here.
    for (std::size_t i = 0; i < uid.size(); i += 2) {
        if (i > 0)
            dashed += '-';
        dashed += uid.substr(i, 2);
    }
    return dashed;
}

std::optional<json> SetCommand(const std::string &payload, std::string &why)
{
    json request;
    try {
        request = ParseBoundedJson(payload);
    } catch (const std::exception &) {
        why = "not a JSON object";
        return std::nullopt;
    }
    if (!request.is_object()) {
        why = "not one JSON-RPC request object";
        return std::nullopt;
    }
    const json method = request.value("method", json());
    if (method != "reader.led" && method != "reader.beep") {
        why = "the method " + (method.is_string() ? method.get<std::string>() : std::string("(none)")) +
              " (only reader.led and reader.beep are taken here)";
        return std::nullopt;
    }
    // Built anew instead of passing the request on, so that the id and any other member stay
    // behind; params are copied as they came.
    json call = {{"jsonrpc", "2.0"}, {"method", method}};
    if (request.contains("params"))
        call["params"] = request["params"];
    return call;
}

}  // namespace quelt::gateway
