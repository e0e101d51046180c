// The tag id a card's event gives a home-automation system, and the commands its set topic takes, from crafted
// events and payloads.
#include <gtest/gtest.h>

#include "gateway/home_assistant.h"

namespace quelt::gateway {
namespace {

using json = nlohmann::json;

// The records are searched in order for a URI that starts with the exact tag prefix and has a
// usable id behind it. Whatever does not fit, such as another site, an empty id, 129 characters or
// a record of the wrong type, is passed over without an error, and the UID is the answer when
// nothing is left.
TEST(HomeAssistantTagId, TakesTheTagUriOfTheNdefElseTheUid)
{
    const std::string uri = "https://www.home-assistant.io/tag/";
    struct Case {
        const char *what;
        json ndef;  // null: no ndef field
        std::string form;
        std::string expected;
    } cases[] = {
        {"no NDEF: dashed UID", nullptr, "dashed", "DE-AD-BE-EF"},
        {"no NDEF: plain hex", nullptr, "hex", "DEADBEEF"},
        {"the tag URI", json::array({{{"type", "uri"}, {"uri", uri + "abc-123"}}}), "dashed", "abc-123"},
        {"the tag URI after another record",
         json::array({{{"type", "text"}, {"text", "hello"}},
                      {{"type", "uri"}, {"uri", "https://example.com/"}},
                      {{"type", "uri"}, {"uri", uri + "kitchen"}}}),
         "hex", "kitchen"},
        {"another site's /tag/", json::array({{{"type", "uri"}, {"uri", "https://evil.example/tag/x"}}}), "dashed",
         "DE-AD-BE-EF"},
        {"an empty id", json::array({{{"type", "uri"}, {"uri", uri}}}), "dashed", "DE-AD-BE-EF"},
        {"an id with a space or a control byte",
         json::array({{{"type", "uri"}, {"uri", uri + "a b"}}, {{"type", "uri"}, {"uri", uri + "a\nb"}}}), "hex",
         "DEADBEEF"},
        {"an id past the bound", json::array({{{"type", "uri"}, {"uri", uri + std::string(129, 'a')}}}), "hex",
         "DEADBEEF"},
        {"records of the wrong shape", json::array({"text", 5, {{"uri", 7}}}), "hex", "DEADBEEF"},
        {"ndef no array", json{{"uri", uri + "x"}}, "hex", "DEADBEEF"},
    };
    for (const Case &c : cases) {
        json event = {{"reader", "door1"}, {"uid", "DEADBEEF"}, {"atqa", "0004"}, {"sak", "08"}};
        if (!c.ndef.is_null())
            event["ndef"] = c.ndef;
        // `form` shapes the UID alone: "DEADBEEF" becomes "DE-AD-BE-EF" when dashed, while an id
        // from a tag URI comes back unchanged under either form.
        EXPECT_EQ(TagIdOf(event, c.form), c.expected) << c.what;
    }
    // The UID field is enough by itself; the reader, ATQA and SAK may be absent.
    EXPECT_EQ(TagIdOf({{"uid", "04A1B2C3D4E5F6"}}, "dashed"), "04-A1-B2-C3-D4-E5-F6") << "a seven-byte UID";
}

// The method name decides, and it must be a string naming one of the two reader calls. An array is
// refused even when its single entry would be taken alone, so a batch cannot carry a card command
// in beside a beep.
TEST(HomeAssistantSet, TakesTheLedAndBeepCallsAlone)
{
    struct Case {
        const char *payload;
        bool taken;
    } cases[] = {
        {R"({"method":"reader.beep","params":{"p1":5}})", true},
        {R"({"jsonrpc":"2.0","id":7,"method":"reader.led","params":{"p1":1,"p2":0}})", true},
        {R"({"method":"card.write","params":{"block":4,"data":"00"}})", false},
        {R"({"method":"card.read","params":{"block":0,"key":"FFFFFFFFFFFF"}})", false},
        {R"({"method":"card.dump"})", false},
        {R"([{"method":"reader.beep"},{"method":"card.write"}])", false},
        {R"([{"method":"reader.beep"}])", false},
        {R"({"params":{"p1":5}})", false},
        {R"({"method":["reader.beep"]})", false},
        {"beep", false},
        {"", false},
    };
    for (const Case &c : cases) {
        std::string why;
        std::optional<json> call = SetCommand(c.payload, why);
        EXPECT_EQ(call.has_value(), c.taken) << c.payload;
        // `why` is filled exactly when the payload is refused, so it starts empty for each case.
        EXPECT_EQ(why.empty(), c.taken) << c.payload;
        if (call) {
            // The second payload arrives with id 7, so this holds only if SetCommand removes the
            // id; in JSON-RPC a call without one is a notification and gets no response.
            EXPECT_FALSE(call->contains("id")) << "nobody hears an answer on the set topic: " << c.payload;
        }
    }
}

}  // namespace
}  // namespace quelt::gateway
