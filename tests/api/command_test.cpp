// Every reader and card command against a scripted reader: the exact request frame on the wire, the reply, the
// result and the caller's array byte for byte (sentinel-filled first, so a write too many or a write on
// failure shows).
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

#include "quelt.h"
#include "tests/support/pty_peer.h"

using namespace quelt::test;

namespace {

constexpr std::uint8_t kSentinel = 0xEE;
constexpr std::size_t kOutSize = 300;

const unsigned char kUid[4] = {0x11, 0x22, 0x33, 0x44};
const unsigned char kKey[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const unsigned char kSerial[8] = {0, 0, 0, 0, 0, 0, 0, 0};
const unsigned char kValue[4] = {0x01, 0x02, 0x03, 0x04};

Bytes Blocks(std::size_t count)
{
    Bytes data(16 * count);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i + 1);
    return data;
}
const Bytes kData = Blocks(15);

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes Text(const char *text, bool terminated)
{
    Bytes bytes(text, text + std::strlen(text));
    if (terminated)
        bytes.push_back(0);
    return bytes;
}

using Call = std::function<int(unsigned char *out)>;

struct CommandCase {
    const char *behaviour;
    Call call;
    Bytes request;  // the payload that must reach the wire; empty: nothing may be sent
    Bytes reply;    // the reader's reply payload, status first
    int result;
    Bytes out;  // what the caller's array must start with; the rest keeps the sentinel
};

class Commands : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(MF_InitComm(peer.path().c_str(), 115200), STATUS_OK);
        ASSERT_EQ(MF_SetRecvTimeout(500), STATUS_OK);
    }
    void TearDown() override { MF_ExitComm(); }

    void Check(const CommandCase &c, std::uint8_t address = 0x00)
    {
        SCOPED_TRACE(c.behaviour);
        Bytes out(kOutSize, kSentinel);
        int result = 0;
        if (c.request.empty()) {
            result = c.call(out.data());
            EXPECT_TRUE(peer.readRequest(100).empty()) << "nothing may be sent";
        } else {
            auto script = peer.answer(Frame(address, c.reply));
            result = c.call(out.data());
            EXPECT_EQ(Hex(script.get()), Hex(Frame(address, c.request)));
        }
        EXPECT_EQ(result, c.result);
        Bytes expected = c.out;
        expected.resize(kOutSize, kSentinel);
        EXPECT_EQ(Hex(out), Hex(expected));
    }

    PtyPeer peer;
};

TEST_F(Commands, ReaderManagement)
{
    auto text = [](unsigned char *out) { return MF_GetDevice_Ver(0, reinterpret_cast<char *>(out)); };
    const CommandCase cases[] = {
        {"version text gets a NUL",
         text,
         {0x21},
         Join({{0x00}, Text("SIM 1.0", false)}),
         0,
         Text("SIM 1.0", true)},
        {"version: status only writes just the NUL", text, {0x21}, {0x00}, 0, {0x00}},
        {"version: a reader error writes nothing, not even the NUL", text, {0x21}, {0x01, 'X'}, 1, {}},
        {"wiegand mode",
         [](unsigned char *) { return MF_SetWiegandMode(0, 0x101, 2); },
         {0x22, 0x01, 0x02},
         {0x00},
         0,
         {}},
        {"device baud", [](unsigned char *) { return MF_SetDeviceBaud(0, 3); }, {0x23, 0x03}, {0x00}, 0, {}},
        {"device address", [](unsigned char *) { return MF_SetDeviceAddr(0, 5); }, {0x24, 0x05}, {0x00}, 0, {}},
        {"get address writes one byte",
         [](unsigned char *out) { return MF_GetDeviceAddr(0, out); },
         {0x25},
         {0x00, 0x07, 0x99},
         0,
         {0x07}},
        {"get address: no data byte is a bad reply",
         [](unsigned char *out) { return MF_GetDeviceAddr(0, out); },
         {0x25},
         {0x00},
         ERR_FRAME,
         {}},
        {"get address: a reader error writes nothing",
         [](unsigned char *out) { return MF_GetDeviceAddr(0, out); },
         {0x25},
         {0x03, 0x07},
         3,
         {}},
        {"serial number of zeros is sent whole",
         [](unsigned char *) { return MF_SetDeviceSNR(0, kSerial); },
         {0x26, 0, 0, 0, 0, 0, 0, 0, 0},
         {0x00},
         0,
         {}},
        {"get serial writes its bytes and no terminator",
         [](unsigned char *out) { return MF_GetDeviceSNR(0, out); },
         {0x27},
         {0x00, 1, 2, 3, 4, 5, 6, 7, 8},
         0,
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"get serial: a reader error writes nothing",
         [](unsigned char *out) { return MF_GetDeviceSNR(0, out); },
         {0x27},
         {0x01, 1, 2},
         1,
         {}},
        {"field on", [](unsigned char *) { return MF_SetRF_ON(0); }, {0x2A, 0x01}, {0x00}, 0, {}},
        {"field off", [](unsigned char *) { return MF_SetRF_OFF(0); }, {0x2A, 0x00}, {0x00}, 0, {}},
        {"LED", [](unsigned char *) { return MF_ControlLED(0, 1, 2); }, {0x2B, 0x01, 0x02}, {0x00}, 0, {}},
        {"buzzer: byte arguments keep their low 8 bits",
         [](unsigned char *) { return MF_ControlBuzzer(0, 0x1FF); },
         {0x2C, 0xFF},
         {0x00},
         0,
         {}},
        {"reset", [](unsigned char *) { return MF_DeviceReset(0); }, {0x2D}, {0x00}, 0, {}},
        {"a reader status is passed through",
         [](unsigned char *) { return MF_DeviceReset(0); },
         {0x2D},
         {0x7F},
         0x7F,
         {}},
    };
    for (const CommandCase &c : cases)
        Check(c);
}

TEST_F(Commands, CardSelection)
{
    auto request = [](unsigned mode) { return [mode](unsigned char *out) { return MF_Request(0, mode, out); }; };
    auto anticoll = [](unsigned char *out) { return MF_Anticoll(0, out); };
    auto select = [](unsigned char *) { return MF_Select(0, kUid); };
    const Bytes selectPayload = {0x33, 0x93, 0x11, 0x22, 0x33, 0x44};
    const CommandCase cases[] = {
        {"request mode 0 wakes all cards", request(0), {0x31, 0x52}, {0x00, 0x04, 0x00}, 0, {0x04, 0x00}},
        {"request mode 1 asks idle cards", request(1), {0x31, 0x26}, {0x00, 0x04, 0x00}, 0, {0x04, 0x00}},
        {"request mode 0x100 counts as 0",
         request(0x100),
         {0x31, 0x52},
         {0x00, 0x44, 0x00, 0x99},
         0,
         {0x44, 0x00}},
        {"request: one ATQA byte is a bad reply", request(1), {0x31, 0x26}, {0x00, 0x04}, ERR_FRAME, {}},
        {"request: no card writes nothing", request(1), {0x31, 0x26}, {0x01, 0x04, 0x00}, 1, {}},
        {"anticollision writes the UID",
         anticoll,
         {0x32, 0x93},
         {0x00, 0xDE, 0xAD, 0xBE, 0xEF},
         0,
         {0xDE, 0xAD, 0xBE, 0xEF}},
        {"anticollision: three UID bytes are a bad reply",
         anticoll,
         {0x32, 0x93},
         {0x00, 0xDE, 0xAD, 0xBE},
         ERR_FRAME,
         {}},
        {"anticollision: a reader error writes nothing", anticoll, {0x32, 0x93}, {0x01, 1, 2, 3, 4}, 1, {}},
        {"select SAK 08: complete", select, selectPayload, {0x00, 0x08}, 0, {}},
        {"select SAK 04: UID not complete", select, selectPayload, {0x00, 0x04}, STATUS_UID_NOT_COMPLETE, {}},
        {"select SAK 24: UID not complete", select, selectPayload, {0x00, 0x24}, STATUS_UID_NOT_COMPLETE, {}},
        {"select: a reader status wins over the SAK", select, selectPayload, {0x01, 0x04}, 1, {}},
        {"select: a status-only reply is success", select, selectPayload, {0x00}, 0, {}},
        {"halt", [](unsigned char *) { return MF_Halt(0); }, {0x34}, {0x00}, 0, {}},
    };
    for (const CommandCase &c : cases)
        Check(c);
}

TEST_F(Commands, KeysAndAuthentication)
{
    auto auth = [](unsigned choice) {
        return [choice](unsigned char *) { return MF_Authentication(0, choice, 0x104, kUid); };
    };
    const CommandCase cases[] = {
        {"load key",
         [](unsigned char *) { return MF_LoadKey(0, kKey); },
         {0x35, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5},
         {0x00},
         0,
         {}},
        {"load key from EE",
         [](unsigned char *) { return MF_LoadKeyFromEE(0, 1, 0x102); },
         {0x36, 0x01, 0x02},
         {0x00},
         0,
         {}},
        {"store key to EE",
         [](unsigned char *) { return MF_StoreKeyToEE(0, 1, 2, kKey); },
         {0x3C, 0x01, 0x02, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5},
         {0x00},
         0,
         {}},
        {"key choice 0 is key A", auth(0), {0x37, 0x60, 0x04, 0x11, 0x22, 0x33, 0x44}, {0x00}, 0, {}},
        {"key choice 1 is key B", auth(1), {0x37, 0x61, 0x04, 0x11, 0x22, 0x33, 0x44}, {0x00}, 0, {}},
        {"key choice 2 is key A", auth(2), {0x37, 0x60, 0x04, 0x11, 0x22, 0x33, 0x44}, {0x00}, 0, {}},
        {"key choice 3 is key B", auth(3), {0x37, 0x61, 0x04, 0x11, 0x22, 0x33, 0x44}, {0x02}, 2, {}},
    };
    for (const CommandCase &c : cases)
        Check(c);
}

TEST_F(Commands, BlocksAndValues)
{
    auto read = [](unsigned count) { return [count](unsigned char *out) { return MF_Read(0, 4, count, out); }; };
    auto write = [](unsigned count) {
        return [count](unsigned char *) { return MF_Write(0, 4, count, kData.data()); };
    };
    auto value = [](unsigned op) { return [op](unsigned char *) { return MF_Value(0, op, 5, kValue); }; };
    auto dataOf = [](std::size_t count) { return Bytes(kData.begin(), kData.begin() + 16 * count); };
    const CommandCase cases[] = {
        {"read one block", read(1), {0x38, 0x04, 0x01}, Join({{0x00}, dataOf(1)}), 0, dataOf(1)},
        {"read two blocks copies 32 bytes",
         read(2),
         {0x38, 0x04, 0x02},
         Join({{0x00}, dataOf(2), {0x99}}),
         0,
         dataOf(2)},
        {"read fifteen blocks", read(15), {0x38, 0x04, 0x0F}, Join({{0x00}, dataOf(15)}), 0, dataOf(15)},
        {"read zero blocks copies nothing", read(0), {0x38, 0x04, 0x00}, {0x00}, 0, {}},
        {"read count 0x102 counts as 2", read(0x102), {0x38, 0x04, 0x02}, Join({{0x00}, dataOf(2)}), 0, dataOf(2)},
        {"read: a short block is a bad reply",
         read(1),
         {0x38, 0x04, 0x01},
         Join({{0x00}, Bytes(15, 0x11)}),
         ERR_FRAME,
         {}},
        {"read: a refusal writes nothing", read(1), {0x38, 0x04, 0x01}, Join({{0x03}, dataOf(1)}), 3, {}},
        {"read count 16 cannot be framed", read(16), {}, {}, ERR_PARAM, {}},
        {"read count 255 cannot be framed", read(255), {}, {}, ERR_PARAM, {}},
        {"write one block", write(1), Join({{0x39, 0x04, 0x01}, dataOf(1)}), {0x00}, 0, {}},
        {"write fifteen blocks: a 243-byte payload",
         write(15),
         Join({{0x39, 0x04, 0x0F}, dataOf(15)}),
         {0x00},
         0,
         {}},
        {"write zero blocks sends no data", write(0), {0x39, 0x04, 0x00}, {0x00}, 0, {}},
        {"write count 16 cannot be framed", write(16), {}, {}, ERR_PARAM, {}},
        {"decrement", value(0), {0x3A, 0xC0, 0x05, 0x01, 0x02, 0x03, 0x04}, {0x00}, 0, {}},
        {"increment", value(1), {0x3A, 0xC1, 0x05, 0x01, 0x02, 0x03, 0x04}, {0x00}, 0, {}},
        {"restore", value(2), {0x3A, 0xC2, 0x05, 0x01, 0x02, 0x03, 0x04}, {0x00}, 0, {}},
        {"operation 3 is sent as C3", value(3), {0x3A, 0xC3, 0x05, 0x01, 0x02, 0x03, 0x04}, {0x06}, 6, {}},
        {"operation 5 is increment", value(5), {0x3A, 0xC1, 0x05, 0x01, 0x02, 0x03, 0x04}, {0x00}, 0, {}},
        {"transfer", [](unsigned char *) { return MF_Transfer(0, 0x105); }, {0x3B, 0x05}, {0x00}, 0, {}},
    };
    for (const CommandCase &c : cases)
        Check(c);
}

TEST_F(Commands, TheAddressKeepsItsLowByteAndTheReplysIsNotCompared)
{
    // The reply comes from address 0xFF as well; a reply from any other address would be accepted too.
    Check({"address 0x1FF travels as FF", [](unsigned char *) { return MF_Halt(0x1FF); }, {0x34}, {0x00}, 0, {}},
          0xFF);
    auto script = peer.answer(Frame(0x42, {0x00}));
    EXPECT_EQ(MF_Halt(0x07), STATUS_OK);
    EXPECT_EQ(Hex(script.get()), Hex(Frame(0x07, {0x34})));
}

TEST_F(Commands, ExchangeErrorsLeaveOutputsUntouched)
{
    unsigned char uid[4] = {9, 9, 9, 9};
    auto script = peer.answer({0x02, 0x00, 0x05, 0x00, 1, 2, 3, 4, 0x00});  // bad check byte
    EXPECT_EQ(MF_Anticoll(0, uid), ERR_FRAME);
    script.get();
    EXPECT_EQ(Hex(Bytes(uid, uid + 4)), "09 09 09 09");
    ASSERT_EQ(MF_SetRecvTimeout(50), STATUS_OK);
    script = peer.answer({});  // no reply
    EXPECT_EQ(MF_Anticoll(0, uid), ERR_COMM);
    script.get();
    EXPECT_EQ(Hex(Bytes(uid, uid + 4)), "09 09 09 09");
}

}  // namespace
