// The engine's NDEF records against an independent codec, the npm package `ndef` (pinned in ndef_peer/, installed
// by the test set-up): it decodes every message the engine encodes, and the engine decodes every message it
// encodes: a URI with each prefix of the table, a text, a MIME record and a smart poster.
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "mifare/hex.h"
#include "quelt_card.hpp"
#include "tests/support/temp_dir.h"

using nlohmann::json;
using quelt::card::CardStatus;

namespace {

const char *const kPrefixes[] = {
    "",
    "http://www.",
    "https://www.",
    "http://",
    "https://",
    "tel:",
    "mailto:",
    "ftp://anonymous:anonymous@",
    "ftp://ftp.",
    "ftps://",
    "sftp://",
    "smb://",
    "nfs://",
    "ftp://",
    "dav://",
    "news:",
    "telnet://",
    "imap:",
    "rtsp://",
    "urn:",
    "pop:",
    "sip:",
    "sips:",
    "tftp:",
    "btspp://",
    "btl2cap://",
    "btgoep://",
    "tcpobex://",
    "irdaobex://",
    "file://",
    "urn:epc:id:",
    "urn:epc:tag:",
    "urn:epc:pat:",
    "urn:epc:raw:",
    "urn:epc:",
    "urn:nfc:",
};

// Runs the peer on `request`, its files in `directory`; its answer.
json Peer(const std::string &directory, const json &request)
{
    std::string in = directory + "/request.json", out = directory + "/answer.json";
    std::ofstream(in) << request.dump();
    std::string command = std::string("NODE_PATH='") + QUELT_NDEF_PEER "/node_modules' node '" +
                          QUELT_NDEF_PEER_SCRIPT + "' < '" + in + "' > '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream answer(out);
    std::stringstream text;
    text << answer.rdbuf();
    return json::parse(text.str());
}

std::string Hex(const std::vector<std::uint8_t> &bytes)
{
    return quelt::mifare::Hex(bytes.data(), bytes.size());
}

class NdefPeer : public quelt::test::TempDirTest {};

TEST_F(NdefPeer, ItDecodesWhatTheEngineEncodesAndTheEngineDecodesWhatItEncodes)
{
    // The records, in the engine's JSON and in the peer's terms.
    std::vector<json> ours, theirs;
    for (const char *prefix : kPrefixes) {
        std::string uri = std::string(prefix) + (*prefix ? "example.org/p?q=1" : "custom:thing");
        ours.push_back({{"type", "uri"}, {"uri", uri}});
        theirs.push_back({{"kind", "uri"}, {"uri", uri}});
    }
    ours.push_back({{"type", "text"}, {"text", "h\xC3\xA9llo w\xC3\xB6rld"}, {"lang", "fr"}});
    theirs.push_back({{"kind", "text"}, {"text", "h\xC3\xA9llo w\xC3\xB6rld"}, {"lang", "fr"}});
    ours.push_back({{"type", "mime"}, {"mime", "text/plain"}, {"data_base64", "aGVsbG8="}});
    theirs.push_back({{"kind", "mime"}, {"mime", "text/plain"}, {"data", "68656C6C6F"}});
    ours.push_back(
        {{"type", "smart_poster"}, {"uri", "https://example.com"}, {"title", "Example"}, {"lang", "en"}});
    theirs.push_back(
        {{"kind", "smart_poster"}, {"uri", "https://example.com"}, {"title", "Example"}, {"lang", "en"}});

    json request = {{"decode", json::array()}, {"encode", json::array()}};
    for (std::size_t i = 0; i < ours.size(); ++i) {
        auto message = quelt::card::ndefFromJson(json::array({ours[i]}).dump());
        ASSERT_TRUE(message.ok()) << CardStatus::message();
        request["decode"].push_back(Hex(message.value));
        request["encode"].push_back(json::array({theirs[i]}));
    }
    json answer = Peer(directory, request);
    ASSERT_EQ(answer["decoded"].size(), ours.size());

    for (std::size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(ours[i].dump());
        // The peer's reading of our message.
        const json &record = answer["decoded"][i].at(0);
        const json &mine = ours[i];
        if (mine["type"] == "uri") {
            EXPECT_EQ(record["value"], mine["uri"]);
        } else if (mine["type"] == "text") {
            EXPECT_EQ(record["value"], mine["text"]);
        } else if (mine["type"] == "mime") {
            EXPECT_EQ(record["type"], "text/plain");
            EXPECT_EQ(record["payload"], "68656C6C6F");
        } else {
            EXPECT_EQ(record["type"], "Sp");
            EXPECT_EQ(record["records"][0]["value"], "https://example.com");
            EXPECT_EQ(record["records"][1]["value"], "Example");
        }

        // Our reading of the peer's message: the record as we would write it.
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(quelt::mifare::ParseHex(answer["encoded"][i].get<std::string>(), bytes));
        auto decoded = quelt::card::ndefToJson(bytes);
        ASSERT_TRUE(decoded.ok()) << CardStatus::message();
        json read = json::parse(decoded.value).at(0);
        if (mine["type"] == "smart_poster") {
            EXPECT_EQ(read["uri"], mine["uri"]);
            EXPECT_EQ(read["title"], mine["title"]);
            EXPECT_EQ(read["lang"], mine["lang"]);
        } else if (mine["type"] == "text") {
            json expected = mine;
            expected["encoding"] = "utf-8";
            EXPECT_EQ(read, expected);
        } else {
            EXPECT_EQ(read, mine);
        }
    }
}

}  // namespace
