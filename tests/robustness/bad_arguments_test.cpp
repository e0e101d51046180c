// A caller's bad arguments never reach memory outside what each function's row allows. Every array is exactly
// the size the row states and ends right before an inaccessible page; the reader (quelt-responder --echo 255)
// answers every request with the longest reply a frame carries, so any copy that trusts the reply's length
// rather than the row would run off the end. Byte arguments come as 0x1FF and must act as 0xFF.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bench/child_process.h"
#include "bench/responder.h"
#include "quelt.h"
#include "tests/robustness/guarded_buffer.h"
#include "tests/support/pty_peer.h"

using quelt::bench::ChildProcess;
using quelt::test::GuardedBuffer;
using quelt::test::Hex;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Passed wherever an export takes a byte. Bit 8 has to be dropped: if it leaked into a size or a
// range check, the call would act on 511 instead of 255.
constexpr unsigned kJunkByte = 0x1FF;  // acts as 0xFF

// Each test gets its own responder and opens the MF_ API's port on it. The tests make a call, then
// ask the responder through lastRequest() what actually arrived, so they judge a call by the bytes
// it sent as well as by its status and its arrays.
class BadArguments : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(responder_.started());
        // The responder's first line of output is the port to open, so this has to come before
        // MF_InitComm. An empty line counts as a failed start.
        port_ = responder_.readLine();
        ASSERT_FALSE(port_.empty());
        ASSERT_EQ(MF_InitComm(port_.c_str(), 115200), STATUS_OK);
    }
    // GoogleTest also runs this when SetUp() stops at a failed assertion, so the port may not be
    // open here; the status is ignored for that reason.
    void TearDown() override { MF_ExitComm(); }

    // The address and payload of the last request the reader got, and its frame counter so far.
    Bytes lastRequest(std::uint8_t *counter = nullptr)
    {
        // The recall is itself a frame and moves the counter on by one. Two recalls in a row
        // therefore differ by 1, and every frame sent between them adds another 1.
        const unsigned char recall = quelt::bench::kRecallRequest;
        unsigned char reply[255];
        unsigned char length = 0;
        EXPECT_EQ(MF_GeneralCMD(0, &recall, 1, reply, &length), STATUS_OK);
        if (counter != nullptr)
            *counter = reply[1];
        // The counter sits at index 1 and the recalled bytes start at index 2, address first. With
        // a full 255-byte reply that leaves 253 bytes for the request.
        return Bytes(reply + 2, reply + length);
    }

    ChildProcess responder_{{QUELT_RESPONDER, "--echo", "255"}};
    std::string port_;
};

// Takes the head by value, so the caller's bytes stay as they were and the expected requests can
// be built inside the tables.
Bytes Concat(Bytes head, const Bytes &tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Sixteen blocks would be 256 bytes, one more than the 255 a frame's length byte can state, so 15
// is the largest count. The arrays hold a single block: a call that began to move the data before
// checking the count would run into the inaccessible page.
TEST_F(BadArguments, BlockCountsOfSixteenAndMoreAreRefusedWithoutSendingOrTouchingTheArray)
{
    for (unsigned count : {16u, 17u, 100u, 255u, kJunkByte}) {
        SCOPED_TRACE("count " + std::to_string(count));
        std::uint8_t before = 0;
        std::uint8_t after = 0;
        lastRequest(&before);
        GuardedBuffer out(16);
        EXPECT_EQ(MF_Read(0, 4, count, out.data()), ERR_PARAM);
        GuardedBuffer in(16);
        EXPECT_EQ(MF_Write(0, 4, count, in.data()), ERR_PARAM);
        lastRequest(&after);
        // Only the second recall may have moved the counter. The cast keeps this right when the
        // counter wraps: from 0xFF to 0x00 the difference is -255, which becomes 1 as a byte.
        EXPECT_EQ(static_cast<std::uint8_t>(after - before), 1) << "a refused call sent a frame";
        // The fill value must survive in every byte, which shows that the refused read did not
        // even write inside the array.
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(out[i], GuardedBuffer::kFill);
        EXPECT_TRUE(out.untouchedBefore());
    }
}

// Runs the counts 0 to 15 and then 0x10F, which must act as 15. The responder's reply is always
// longer than the blocks asked for, so a read passes only if it copies by the count and not by the
// length of the reply.
TEST_F(BadArguments, EveryAllowedBlockCountMovesExactlySixteenBytesPerBlock)
{
    // 0x10F keeps its low byte: 15 blocks.
    for (unsigned count = 0; count <= 16; ++count) {
        // The last round stands in for 16, which is refused: 0x10F & 0xFF = 0x0F, so the arrays
        // get 15 * 16 = 240 bytes.
        const unsigned arg = count == 16 ? 0x10F : count;
        const unsigned blocks = arg & 0xFF;
        SCOPED_TRACE("count " + std::to_string(arg));
        // For a count of 0 the array is empty and its pointer is already the first inaccessible
        // byte, so writing even one byte faults.
        GuardedBuffer out(16 * blocks);
        ASSERT_EQ(MF_Read(0, kJunkByte, arg, out.data()), STATUS_OK);
        EXPECT_TRUE(out.untouchedBefore());
        // The recalled bytes are the address, the command 0x38, the block number with 0x1FF cut to
        // 0xFF, and the count as one byte.
        EXPECT_EQ(lastRequest(), (Bytes{0x00, 0x38, 0xFF, static_cast<std::uint8_t>(blocks)}));

        GuardedBuffer in(16 * blocks);
        // At most 240 bytes are filled, and i * 7 modulo 256 does not repeat within that length,
        // so data sent in the wrong order or from the wrong offset cannot match.
        for (std::size_t i = 0; i < in.size(); ++i)
            in.data()[i] = static_cast<std::uint8_t>(i * 7);
        ASSERT_EQ(MF_Write(0, kJunkByte, arg, in.data()), STATUS_OK);
        // The longest request here is 4 + 240 = 244 bytes, which fits the 253 a recall can return,
        // so the whole of the data is compared.
        EXPECT_EQ(lastRequest(), Concat({0x00, 0x39, 0xFF, static_cast<std::uint8_t>(blocks)},
                                        Bytes(in.data(), in.data() + in.size())));
    }
}

// Calls the exports in the table with 0x1FF for each byte argument and arrays of the exact size
// allowed, then compares the request that arrived with the expected bytes. A read past an input or
// a write past an output faults at the page boundary; a write before one shows in the canary.
TEST_F(BadArguments, EveryExportStaysInsideItsArraysAndKeepsOnlyTheLowByte)
{
    // Each input array has its own fill value, so a request built from the wrong array shows up in
    // the bytes sent. The cases capture these buffers by reference and share them.
    GuardedBuffer key(6, 0x6B);
    GuardedBuffer uid(4, 0x75);
    GuardedBuffer value(4, 0x76);
    GuardedBuffer serial(8, 0x73);
    GuardedBuffer payload(255, 0x70);
    const Bytes keyBytes(6, 0x6B);
    const Bytes uidBytes(4, 0x75);

    // A case hides the differing signatures behind one call that takes only the output array; the
    // lambdas supply all other arguments.
    struct Case {
        const char *name;
        std::size_t outSize;  // the row's output array, 0 for none
        std::function<int(std::uint8_t *out)> call;
        Bytes sent;  // the address byte, then the payload
    };
    const unsigned j = kJunkByte;
    // Most arguments arrive as 0xFF, but some select a code instead of being passed on: the junk
    // value must give 0x26 in MF_Request, 0x61 in MF_Authentication and 0xC3 in MF_Value.
    // MF_SetRF_ON and MF_SetRF_OFF share the command 0x2A and differ in its last byte.
    const std::vector<Case> cases = {
        {"MF_GetDevice_Ver",
         255,
         [&](std::uint8_t *o) { return MF_GetDevice_Ver(j, reinterpret_cast<char *>(o)); },
         {0xFF, 0x21}},
        {"MF_GetDeviceSNR", 254, [&](std::uint8_t *o) { return MF_GetDeviceSNR(j, o); }, {0xFF, 0x27}},
        {"MF_GetDeviceAddr", 1, [&](std::uint8_t *o) { return MF_GetDeviceAddr(j, o); }, {0xFF, 0x25}},
        {"MF_Request", 2, [&](std::uint8_t *o) { return MF_Request(j, j, o); }, {0xFF, 0x31, 0x26}},
        {"MF_Anticoll", 4, [&](std::uint8_t *o) { return MF_Anticoll(j, o); }, {0xFF, 0x32, 0x93}},
        {"MF_Select", 0,
         [&](std::uint8_t *) {
             // The echoed frame counter stands where the SAK would: its bit 0x04 may say "UID not complete".
             int status = MF_Select(j, uid.data());
             // Only this one status is turned into success; every other error still reaches the
             // check in the loop.
             return status == STATUS_UID_NOT_COMPLETE ? STATUS_OK : status;
         },
         Concat({0xFF, 0x33, 0x93}, uidBytes)},
        {"MF_SetDeviceSNR", 0, [&](std::uint8_t *) { return MF_SetDeviceSNR(j, serial.data()); },
         Concat({0xFF, 0x26}, Bytes(8, 0x73))},
        {"MF_LoadKey", 0, [&](std::uint8_t *) { return MF_LoadKey(j, key.data()); },
         Concat({0xFF, 0x35}, keyBytes)},
        {"MF_StoreKeyToEE", 0, [&](std::uint8_t *) { return MF_StoreKeyToEE(j, j, j, key.data()); },
         Concat({0xFF, 0x3C, 0xFF, 0xFF}, keyBytes)},
        {"MF_LoadKeyFromEE",
         0,
         [&](std::uint8_t *) { return MF_LoadKeyFromEE(j, j, j); },
         {0xFF, 0x36, 0xFF, 0xFF}},
        {"MF_Authentication", 0, [&](std::uint8_t *) { return MF_Authentication(j, j, j, uid.data()); },
         Concat({0xFF, 0x37, 0x61, 0xFF}, uidBytes)},
        {"MF_Value", 0, [&](std::uint8_t *) { return MF_Value(j, j, j, value.data()); },
         Concat({0xFF, 0x3A, 0xC3, 0xFF}, Bytes(4, 0x76))},
        {"MF_Transfer", 0, [&](std::uint8_t *) { return MF_Transfer(j, j); }, {0xFF, 0x3B, 0xFF}},
        {"MF_Halt", 0, [&](std::uint8_t *) { return MF_Halt(j); }, {0xFF, 0x34}},
        {"MF_ControlLED", 0, [&](std::uint8_t *) { return MF_ControlLED(j, j, j); }, {0xFF, 0x2B, 0xFF, 0xFF}},
        {"MF_ControlBuzzer", 0, [&](std::uint8_t *) { return MF_ControlBuzzer(j, j); }, {0xFF, 0x2C, 0xFF}},
        {"MF_SetDeviceBaud", 0, [&](std::uint8_t *) { return MF_SetDeviceBaud(j, j); }, {0xFF, 0x23, 0xFF}},
        {"MF_SetDeviceAddr", 0, [&](std::uint8_t *) { return MF_SetDeviceAddr(j, j); }, {0xFF, 0x24, 0xFF}},
        {"MF_SetWiegandMode",
         0,
         [&](std::uint8_t *) { return MF_SetWiegandMode(j, j, j); },
         {0xFF, 0x22, 0xFF, 0xFF}},
        {"MF_SetRF_ON", 0, [&](std::uint8_t *) { return MF_SetRF_ON(j); }, {0xFF, 0x2A, 0x01}},
        {"MF_SetRF_OFF", 0, [&](std::uint8_t *) { return MF_SetRF_OFF(j); }, {0xFF, 0x2A, 0x00}},
        {"MF_DeviceReset", 0, [&](std::uint8_t *) { return MF_DeviceReset(j); }, {0xFF, 0x2D}},
        {"MF_GeneralCMD", 255,
         [&](std::uint8_t *o) {
             // The length gets a guarded array of one byte, so storing it as anything wider than a
             // byte would fault.
             GuardedBuffer length(1);
             int status = MF_GeneralCMD(j, payload.data(), j, o, length.data());
             // The loop looks only at the status, so a wrong length is reported as ERR_FRAME to
             // make the case fail.
             return status == STATUS_OK && length[0] != 255 ? ERR_FRAME : status;
         },
         Concat({0xFF}, Bytes(255, 0x70))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cases without an output get a one-byte array that their lambdas ignore, which lets the
        // checks below run the same way for all.
        GuardedBuffer out(c.outSize == 0 ? 1 : c.outSize);
        // A failed expectation does not stop the loop, so one wrong export does not hide the
        // results of the others.
        EXPECT_EQ(c.call(out.data()), STATUS_OK);
        EXPECT_TRUE(out.untouchedBefore());
        // The recall reply has room for 253 bytes of address and payload; a longer frame is known whole by its
        // length byte and its check, which the reader verified.
        const Bytes sent = lastRequest();
        // Only MF_GeneralCMD reaches the limit: its address and 255 payload bytes make 256, of
        // which the first 253 are compared. Shorter requests are compared whole.
        const Bytes want(c.sent.begin(), c.sent.begin() + std::min<std::size_t>(c.sent.size(), 253));
        EXPECT_EQ(sent, want) << "sent " << Hex(sent) << "\nwant " << Hex(want);
        for (GuardedBuffer *in : {&key, &uid, &value, &serial, &payload})
            EXPECT_TRUE(in->untouchedBefore());
    }
    // The version text: at most 32 bytes, here its 15.
    GuardedBuffer version(15);
    // The text has 14 characters and its terminator makes 15, so the array is exactly full and one
    // byte more would fault.
    EXPECT_EQ(MF_GetDLL_Ver(version.text()), STATUS_OK);
    EXPECT_STREQ(version.text(), "QUELT API v1.0");
}

// A null pointer where a call would read or write returns ERR_PARAM, sends nothing and touches no other array.
// Every export and every quelt_ function with a pointer is called once for each pointer left null; every quelt_
// function once more with a null link.
TEST_F(BadArguments, NullPointersAreRefusedBeforeAnythingIsSent)
{
    // The quelt_ functions get a reader of their own. Each API then has a separate frame counter,
    // and a frame that slips out of either one is seen on its own reader.
    ChildProcess second({QUELT_RESPONDER, "--echo", "255"});
    const std::string secondPort = second.readLine();
    quelt_link *link = nullptr;
    ASSERT_EQ(quelt_open(secondPort.c_str(), 115200, &link), STATUS_OK);
    // Does for the link what lastRequest() does for the MF_ port. Each use sends one recall and so
    // adds 1 to the second reader's counter.
    auto linkCounter = [&] {
        const unsigned char recall = quelt::bench::kRecallRequest;
        unsigned char reply[255];
        unsigned char length = 0;
        EXPECT_EQ(quelt_general_cmd(link, 0, &recall, 1, reply, &length), STATUS_OK);
        return reply[1];
    };

    using P = std::uint8_t *;
    using C = char *;
    // One row drives both APIs with the same pointers. Where pointers is 0, exported is empty and
    // must not be called, since an empty std::function throws; the loop below keeps to that.
    struct Row {
        const char *name;
        int pointers;                                // how many of a, b, c the call uses
        std::function<int(P a, P b, P c)> exported;  // the MF_ export, where it takes a pointer
        // The link is a parameter, not a capture, so that the loop can pass null in its place.
        std::function<int(quelt_link *l, P a, P b, P c)> linked;
    };
    const unsigned j = kJunkByte;
    // The numbers passed along are valid or irrelevant to the refusal, so ERR_PARAM can be put
    // down to the null. Rows with no pointers run only with a null link, which is why the close
    // row does not close the link the other rows use.
    const std::vector<Row> rows = {
        {"general_cmd", 3, [](P a, P b, P c) { return MF_GeneralCMD(0, a, 1, b, c); },
         [](quelt_link *l, P a, P b, P c) { return quelt_general_cmd(l, 0, a, 1, b, c); }},
        {"get_device_ver", 1, [](P a, P, P) { return MF_GetDevice_Ver(0, C(a)); },
         [](quelt_link *l, P a, P, P) { return quelt_get_device_ver(l, 0, C(a)); }},
        {"control_led", 0, nullptr, [&](quelt_link *l, P, P, P) { return quelt_control_led(l, 0, j, j); }},
        {"control_buzzer", 0, nullptr, [&](quelt_link *l, P, P, P) { return quelt_control_buzzer(l, 0, j); }},
        {"set_device_baud", 0, nullptr, [&](quelt_link *l, P, P, P) { return quelt_set_device_baud(l, 0, j); }},
        {"set_device_addr", 0, nullptr, [&](quelt_link *l, P, P, P) { return quelt_set_device_addr(l, 0, j); }},
        {"get_device_addr", 1, [](P a, P, P) { return MF_GetDeviceAddr(0, a); },
         [](quelt_link *l, P a, P, P) { return quelt_get_device_addr(l, 0, a); }},
        {"set_device_snr", 1, [](P a, P, P) { return MF_SetDeviceSNR(0, a); },
         [](quelt_link *l, P a, P, P) { return quelt_set_device_snr(l, 0, a); }},
        {"get_device_snr", 1, [](P a, P, P) { return MF_GetDeviceSNR(0, a); },
         [](quelt_link *l, P a, P, P) { return quelt_get_device_snr(l, 0, a); }},
        {"set_rf_on", 0, nullptr, [](quelt_link *l, P, P, P) { return quelt_set_rf_on(l, 0); }},
        {"set_rf_off", 0, nullptr, [](quelt_link *l, P, P, P) { return quelt_set_rf_off(l, 0); }},
        {"device_reset", 0, nullptr, [](quelt_link *l, P, P, P) { return quelt_device_reset(l, 0); }},
        {"set_wiegand_mode", 0, nullptr,
         [&](quelt_link *l, P, P, P) { return quelt_set_wiegand_mode(l, 0, j, j); }},
        {"request", 1, [](P a, P, P) { return MF_Request(0, 0, a); },
         [](quelt_link *l, P a, P, P) { return quelt_request(l, 0, 0, a); }},
        {"anticoll", 1, [](P a, P, P) { return MF_Anticoll(0, a); },
         [](quelt_link *l, P a, P, P) { return quelt_anticoll(l, 0, a); }},
        {"select", 1, [](P a, P, P) { return MF_Select(0, a); },
         [](quelt_link *l, P a, P, P) { return quelt_select(l, 0, a); }},
        {"halt", 0, nullptr, [](quelt_link *l, P, P, P) { return quelt_halt(l, 0); }},
        {"load_key", 1, [](P a, P, P) { return MF_LoadKey(0, a); },
         [](quelt_link *l, P a, P, P) { return quelt_load_key(l, 0, a); }},
        {"load_key_from_ee", 0, nullptr,
         [&](quelt_link *l, P, P, P) { return quelt_load_key_from_ee(l, 0, j, j); }},
        {"authentication", 1, [](P a, P, P) { return MF_Authentication(0, 0, 4, a); },
         [](quelt_link *l, P a, P, P) { return quelt_authentication(l, 0, 0, 4, a); }},
        {"read", 1, [](P a, P, P) { return MF_Read(0, 4, 1, a); },
         [](quelt_link *l, P a, P, P) { return quelt_read(l, 0, 4, 1, a); }},
        {"write", 1, [](P a, P, P) { return MF_Write(0, 4, 1, a); },
         [](quelt_link *l, P a, P, P) { return quelt_write(l, 0, 4, 1, a); }},
        {"value", 1, [](P a, P, P) { return MF_Value(0, 1, 4, a); },
         [](quelt_link *l, P a, P, P) { return quelt_value(l, 0, 1, 4, a); }},
        {"transfer", 0, nullptr, [](quelt_link *l, P, P, P) { return quelt_transfer(l, 0, 4); }},
        {"store_key_to_ee", 1, [](P a, P, P) { return MF_StoreKeyToEE(0, 0, 0, a); },
         [](quelt_link *l, P a, P, P) { return quelt_store_key_to_ee(l, 0, 0, 0, a); }},
        {"set_recv_timeout", 0, nullptr, [](quelt_link *l, P, P, P) { return quelt_set_recv_timeout(l, 100); }},
        {"close", 0, nullptr, [](quelt_link *l, P, P, P) { return quelt_close(l); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Round -1 leaves all arrays valid and makes the link null; the later rounds null one
        // array each. For general_cmd that gives -1, 0, 1 and 2, four rounds; for halt only -1.
        for (int missing = -1; missing < row.pointers; ++missing) {
            SCOPED_TRACE("null pointer " + std::to_string(missing));
            // New buffers for each round, so every one starts with the fill value. They cannot be
            // copied; the array relies on C++17 building its elements in place.
            GuardedBuffer buffers[3] = {GuardedBuffer(255), GuardedBuffer(255), GuardedBuffer(255)};
            P p[3] = {buffers[0].data(), buffers[1].data(), buffers[2].data()};
            if (missing >= 0)
                p[missing] = nullptr;
            std::uint8_t before = 0;
            std::uint8_t after = 0;
            // Both counters are read before the calls and again after them. Any other request in
            // between would be counted as a frame sent by a refused call.
            lastRequest(&before);
            const std::uint8_t linkBefore = linkCounter();
            if (missing < 0) {
                EXPECT_EQ(row.linked(nullptr, p[0], p[1], p[2]), ERR_PARAM) << "a null link";
            } else {
                EXPECT_EQ(row.exported(p[0], p[1], p[2]), ERR_PARAM);
                EXPECT_EQ(row.linked(link, p[0], p[1], p[2]), ERR_PARAM);
            }
            lastRequest(&after);
            EXPECT_EQ(static_cast<std::uint8_t>(after - before), 1) << "a refused call sent a frame";
            // This linkCounter() call is the only frame the second reader should have received
            // since linkBefore was taken.
            EXPECT_EQ(static_cast<std::uint8_t>(linkCounter() - linkBefore), 1) << "a refused call sent a frame";
            for (const GuardedBuffer &b : buffers) {
                EXPECT_TRUE(b.untouchedBefore());
                // All three arrays are checked, including those whose pointers were passed on
                // intact. The assertion leaves the test at the first wrong byte instead of
                // reporting up to 255 of them.
                for (std::size_t i = 0; i < b.size(); ++i)
                    ASSERT_EQ(b[i], GuardedBuffer::kFill) << "byte " << i;
            }
        }
    }

    // Where no byte would be read or written, no pointer is needed: these go out as usual.
    unsigned char length = 0;
    // The responder still answers with its longest reply, so the array must have room for 255
    // bytes although nothing is sent as payload.
    unsigned char reply[255];
    // A null payload is accepted because its length is 0; the recalled request is then the address
    // byte alone.
    EXPECT_EQ(MF_GeneralCMD(0, nullptr, 0, reply, &length), STATUS_OK);
    EXPECT_EQ(lastRequest(), (Bytes{0x00})) << "an empty payload";
    EXPECT_EQ(MF_Read(0, 4, 0, nullptr), STATUS_OK);
    EXPECT_EQ(lastRequest(), (Bytes{0x00, 0x38, 0x04, 0x00}));
    // 0x100 & 0xFF = 0, so the count must be cut to its low byte before the pointer is checked, or
    // this call would be refused.
    EXPECT_EQ(quelt_write(link, 0, 4, 0x100, nullptr), STATUS_OK) << "a count of 0x100 is 0 blocks";

    EXPECT_EQ(MF_GetDLL_Ver(nullptr), ERR_PARAM);
    // A null port name gives ERR_PORT in both APIs, unlike the other null pointers, which give
    // ERR_PARAM.
    EXPECT_EQ(MF_InitComm(nullptr, 9600), ERR_PORT);
    // This passes the address of the link that is still open, so the failed call must leave it
    // alone: had it been set to null, the quelt_close below would return ERR_PARAM.
    EXPECT_EQ(quelt_open(nullptr, 9600, &link), ERR_PORT);
    EXPECT_EQ(quelt_open("USB", 9600, nullptr), ERR_PARAM);
    EXPECT_EQ(quelt_close(link), STATUS_OK);
}

}  // namespace
