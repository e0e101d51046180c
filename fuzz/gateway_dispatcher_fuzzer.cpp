// The gateway's JSON-RPC dispatcher with whatever message a client sends: one reader, "front", on a link whose
// port has the emulator core behind it, so that a well-formed call goes all the way to a card. The first byte
// shapes the message, so that deep and wide messages are reached without seeds of their size:
//   0, 1   the rest as it is
//   2      the rest placed under "params" of a card.scan after N opening brackets (N from the next two bytes,
//          up to 65535), closed again: arrays nested far past any bound
//   3      N opening brackets, or braces where N is odd (the next two bytes), then the rest, unclosed: deep
//          text that is no JSON
//   4      a batch of N copies of the rest (the next byte, up to 255); with the byte after it M (1 to 8) above
//          1, an array of M such batches
// The rules: the dispatcher answers at most once per message, with a JSON-RPC 2.0 response (an object, or a
// non-empty array of them for a batch) that names its request's id or null and holds either a result or an
// error with an integer code; what it sends can always be serialised; a message of a single request with an id
// is always answered, and with the id as sent; a message nested past the bound is refused with -32600 or
// -32700; private notifications are card.dump.progress.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/emulator_port.h"
#include "fuzz/expect.h"
#include "gateway/bounded_json.h"
#include "gateway/dispatcher.h"
#include "gateway/hub.h"
#include "sim/card.h"
#include "sim/emulator.h"

using json = nlohmann::json;
using quelt::fuzz::Expect;
using namespace quelt::gateway;

namespace {

struct Gateway {
    quelt::sim::Emulator emulator{
        quelt::sim::Reader(quelt::sim::ReaderIdentity{},
                           quelt::sim::MakeBlankCard(quelt::sim::CardKind::Classic1K, {0xDE, 0xAD, 0xBE, 0xEF}))};
    Settings settings;
    std::unique_ptr<Hub> hub;
    std::unique_ptr<Dispatcher> dispatcher;

    Gateway()
    {
        quelt::fuzz::ConnectEmulator(&emulator);
        settings.readers.push_back({"front", "emulator", 115200, 0});
        settings.pollMs = 1000;
        hub = std::make_unique<Hub>(settings);
        dispatcher = std::make_unique<Dispatcher>(*hub);
    }
};

// What the calls of one message sent back, gathered from the reader's thread.
struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<json> responses;
    bool sentinel = false;
};

bool IsId(const json &id)
{
    return id.is_null() || id.is_string() || id.is_number_integer();
}

void CheckResponse(const json &response)
{
    Expect(response.is_object(), "a response is an object");
    Expect(response.value("jsonrpc", json()) == "2.0", "a response says jsonrpc 2.0");
    Expect(response.contains("id") && IsId(response["id"]), "a response names an id or null");
    Expect(response.contains("result") != response.contains("error"), "a result or an error");
    if (response.contains("error")) {
        const json &error = response["error"];
        Expect(error.is_object() && error.value("code", json()).is_number_integer() &&
                   error.value("message", json()).is_string(),
               "an error has a code and a message");
    }
}

std::string Shape(const std::uint8_t *data, std::size_t size)
{
    const std::uint8_t mode = size > 0 ? data[0] % 5 : 0;
    auto rest = [&](std::size_t from) {
        return from < size ? std::string(reinterpret_cast<const char *>(data) + from, size - from) : std::string();
    };
    if (mode <= 1 || size < 3)
        return rest(size > 0 ? 1 : 0);
    const std::size_t count = static_cast<std::size_t>(data[1]) << 8 | data[2];
    if (mode == 2)
        return R"({"jsonrpc":"2.0","id":1,"method":"card.scan","params":{"reader":"front","deep":)" +
               std::string(count, '[') + rest(3) + std::string(count, ']') + "}}";
    if (mode == 3) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i)
            text += (data[2] & 1) != 0 ? R"({"a":)" : "[";
        return text + rest(3);
    }
    const std::size_t copies = data[1], batches = data[2] % 8u + 1;
    std::string one = rest(3).empty() ? "{}" : rest(3);
    std::string batch;
    for (std::size_t i = 0; i < copies; ++i)
        batch += (i ? "," : "") + one;
    if (batches == 1)
        return "[" + batch + "]";
    std::string outer = "[";
    for (std::size_t i = 0; i < batches; ++i)
        outer += (i ? ",[" : "[") + batch + "]";
    return outer + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Gateway *gateway = new Gateway;  // kept for the whole run: its reader's thread serves every input
    const std::string text = Shape(data, size);
    if (text.size() > (1u << 20))
        return 0;  // the WebSocket's bound: such a message never reaches the dispatcher

    auto answers = std::make_shared<Answers>();
    gateway->dispatcher->CallText(
        text,
        [answers](json response) {
            Expect(!response.dump(-1, ' ', false, json::error_handler_t::replace).empty(), "serialised");
            std::lock_guard<std::mutex> lock(answers->mutex);
            answers->responses.push_back(std::move(response));
            answers->changed.notify_all();
        },
        [](json notification) {
            Expect(notification.value("method", json()) == "card.dump.progress", "only dump progress is private");
            Expect(!notification.dump(-1, ' ', false, json::error_handler_t::replace).empty(), "serialised");
        });
    // One reader runs its calls in order: once a call sent after the message is answered, so is the message.
    gateway->dispatcher->CallText(
        R"({"jsonrpc":"2.0","id":"sentinel","method":"reader.beep","params":{"reader":"front"}})",
        [answers](json response) {
            Expect(response.value("id", json()) == "sentinel", "the sentinel's answer");
            std::lock_guard<std::mutex> lock(answers->mutex);
            answers->sentinel = true;
            answers->changed.notify_all();
        });
    std::unique_lock<std::mutex> lock(answers->mutex);
    Expect(answers->changed.wait_for(lock, std::chrono::seconds(60), [&] { return answers->sentinel; }),
           "every call ends");
    Expect(answers->responses.size() <= 1, "a message is answered at most once");

    json request;
    bool tooDeep = false, parsed = true;
    try {
        request = ParseBoundedJson(text);
    } catch (const JsonTooDeep &) {
        tooDeep = true;
    } catch (const json::exception &) {
        parsed = false;
    }
    if (answers->responses.empty()) {
        Expect(parsed && !tooDeep, "a message that is no request is answered");
        Expect(!(request.is_object() && request.contains("id")), "a request with an id is answered");
        return 0;
    }
    const json &response = answers->responses.front();
    if (!parsed || tooDeep) {
        CheckResponse(response);
        Expect(response["error"]["code"] == (tooDeep ? -32600 : -32700), "refused as too deep or not JSON");
        return 0;
    }
    if (response.is_array()) {
        Expect(request.is_array() && !response.empty() && response.size() <= request.size(),
               "a batch's answer: one per call at most");
        for (const json &each : response)
            CheckResponse(each);
        return 0;
    }
    CheckResponse(response);
    if (request.is_object() && request.contains("id") && IsId(request["id"]))
        Expect(response["id"] == request["id"], "the id comes back as sent");
    return 0;
}
