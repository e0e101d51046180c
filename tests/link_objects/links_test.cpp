// Links against quelt-sim: threads sharing one link, a close while another thread waits, late replies left on the
// line by a failed call or by an earlier process, a fork() child, and the pool of link objects. In each case a
// call must get its own reply or an error, never another call's data with status 0.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "quelt.h"
#include "tests/support/card_cycle.h"
#include "tests/support/pty_peer.h"
#include "tests/support/sim_process.h"

using namespace quelt::test;
using quelt::test::Hex;
using Clock = std::chrono::steady_clock;

namespace {

const unsigned char kUid[4] = {0xC0, 0xFF, 0xEE, 0x42};
const Bytes kSerial = {0x51, 0x55, 0x45, 0x4C, 0x54, 0x00, 0x00, 0x01};  // quelt-sim's default serial number
constexpr char kVersion[] = "quelt-sim 1.0";

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

Bytes Pattern(std::uint8_t first)
{
    Bytes block(16);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(first + i);
    return block;
}

// Selects the card and opens sector 1 with the transport key; blocks 4 and 5 get patterns of their own.
void OpenSectorOne(const Bytes &block4, const Bytes &block5)
{
    unsigned char atqa[2];
    ASSERT_EQ(MF_Request(0, 0, atqa), STATUS_OK);
    ASSERT_EQ(MF_Select(0, kUid), STATUS_OK);
    ASSERT_EQ(MF_LoadKey(0, kTransportKey), STATUS_OK);
    ASSERT_EQ(MF_Authentication(0, 0, 4, kUid), STATUS_OK);
    ASSERT_EQ(MF_Write(0, 4, 1, block4.data()), STATUS_OK);
    ASSERT_EQ(MF_Write(0, 5, 1, block5.data()), STATUS_OK);
}

// The serial number, as the call returned it: status and bytes.
std::pair<int, Bytes> SerialNumber()
{
    Bytes serial(254, 0xEE);
    const int status = MF_GetDeviceSNR(0, serial.data());
    serial.resize(kSerial.size());
    return {status, serial};
}

// The number of the descriptor open on `path` in this process, or -1.
int DescriptorOf(const std::string &path)
{
    char target[4096];
    const std::string wanted = [&] {
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : path;
    }();
    for (int fd = 0; fd < 1024; ++fd) {
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == wanted)
            return fd;
    }
    return -1;
}

TEST(Threads, TwoThreadsOnOneLinkEachGetTheirOwnBlock)
{
    SimProcess sim({"--uid", "C0FFEE42"});
    ASSERT_FALSE(sim.path().empty());
    ASSERT_EQ(MF_InitComm(sim.path().c_str(), 115200), STATUS_OK);
    const Bytes block4 = Pattern(0x40);
    const Bytes block5 = Pattern(0x50);
    OpenSectorOne(block4, block5);

    constexpr int kCalls = 10000;
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    // One thread through MF_Read, the other through the raw command: the two result forms of one exchange.
    std::thread reader([&] {
        for (int i = 0; i < kCalls; ++i) {
            Bytes data(16, 0xEE);
            const int status = MF_Read(0, 4, 1, data.data());
            failed += status != STATUS_OK;
            wrong += status == STATUS_OK && data != block4;
        }
    });
    std::thread raw([&] {
        const unsigned char readFive[3] = {0x38, 0x05, 0x01};
        for (int i = 0; i < kCalls; ++i) {
            Bytes reply(255, 0xEE);
            unsigned char length = 0;
            const int status = MF_GeneralCMD(0, readFive, 3, reply.data(), &length);
            failed += status != STATUS_OK;
            wrong += status == STATUS_OK && (length != 17 || reply[0] != 0 ||
                                             !std::equal(block5.begin(), block5.end(), reply.begin() + 1));
        }
    });
    reader.join();
    raw.join();
    EXPECT_EQ(wrong, 0) << "status 0 with another call's block";
    EXPECT_EQ(failed, 0);
    MF_ExitComm();
}

TEST(Threads, ACloseWaitsForTheExchangeInFlight)
{
    SimProcess sim({"--delay", "300"});
    ASSERT_FALSE(sim.path().empty());
    ASSERT_EQ(MF_InitComm(sim.path().c_str(), 115200), STATUS_OK);
    const int portFd = DescriptorOf(sim.path());
    ASSERT_GE(portFd, 0);

    std::atomic<bool> started{false};
    int status = -1;
    char text[256] = {};
    std::thread waiting([&] {
        started = true;
        status = MF_GetDevice_Ver(0, text);
    });
    while (!started)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto closing = Clock::now();
    EXPECT_EQ(MF_ExitComm(), STATUS_OK);
    const long long closeMs = MillisecondsSince(closing);

    // The next file opened takes the port's old number; a reader still at work on that number would drain it.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    ASSERT_EQ(dup2(pipeFds[0], portFd), portFd);
    const Bytes stray = Frame(0x00, {0x00, 'X'});
    ASSERT_EQ(write(pipeFds[1], stray.data(), stray.size()), static_cast<ssize_t>(stray.size()));
    waiting.join();

    EXPECT_EQ(status, STATUS_OK) << "the call in flight finished before the port closed";
    EXPECT_STREQ(text, kVersion);
    EXPECT_GE(closeMs, 100) << "the close waited for the reply";
    int queued = 0;
    ASSERT_EQ(ioctl(portFd, FIONREAD, &queued), 0);
    EXPECT_EQ(queued, static_cast<int>(stray.size())) << "nothing read the file that took the port's number";
    close(portFd);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(Threads, ACallWaitingOnALinkThatClosesNeverReachesTheReaderThatReusesItsSlot)
{
    SimProcess slow({"--delay", "300"});
    SimProcess other({});
    ASSERT_FALSE(slow.path().empty());
    ASSERT_FALSE(other.path().empty());
    quelt_link *link = nullptr;
    ASSERT_EQ(quelt_open(slow.path().c_str(), 115200, &link), STATUS_OK);

    // One call in flight holds the link; a close waits for it, then more calls; once the close is through, the
    // next open takes the slot. Each waiting call ran before the close, or finds its link closed: none may run on
    // the new port.
    char text[256] = {};
    std::thread inFlight([&] { EXPECT_EQ(quelt_get_device_ver(link, 0, text), STATUS_OK); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    quelt_link *reopened = nullptr;
    std::thread closing([&] {
        EXPECT_EQ(quelt_close(link), STATUS_OK);
        ASSERT_EQ(quelt_open(other.path().c_str(), 115200, &reopened), STATUS_OK);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    constexpr int kWaiting = 4;
    std::vector<int> statuses(kWaiting, -1);
    std::vector<std::thread> waiting;
    for (int i = 0; i < kWaiting; ++i)
        waiting.emplace_back([&, i] {
            const Bytes serial(8, static_cast<std::uint8_t>(0xA0 + i));
            statuses[static_cast<std::size_t>(i)] = quelt_set_device_snr(link, 0, serial.data());
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    inFlight.join();
    closing.join();
    for (std::thread &t : waiting)
        t.join();

    EXPECT_EQ(reopened, link) << "the new port took the closed link's slot";
    for (int i = 0; i < kWaiting; ++i)
        EXPECT_TRUE(statuses[static_cast<std::size_t>(i)] == STATUS_OK ||
                    statuses[static_cast<std::size_t>(i)] == ERR_PARAM)
            << "waiting call " << i << " returned " << statuses[static_cast<std::size_t>(i)];
    Bytes serial(254, 0xEE);
    ASSERT_EQ(quelt_get_device_snr(reopened, 0, serial.data()), STATUS_OK);
    serial.resize(kSerial.size());
    EXPECT_EQ(Hex(serial), Hex(kSerial)) << "a call meant for the closed link changed the new reader";
    EXPECT_EQ(quelt_close(reopened), STATUS_OK);
    unsigned char atqa[2];
    EXPECT_EQ(quelt_request(reopened, 0, 0, atqa), ERR_PARAM) << "a call on a link given back";
}

TEST(LateReplies, AReplyAfterTheTimeOutIsNeverTakenForTheNextCalls)
{
    // Each reply leaves 310 ms after its request, and the version reply takes some 150 ms more on the line.
    SimProcess sim({"--delay", "310", "--baud", "1200"});
    ASSERT_FALSE(sim.path().empty());
    ASSERT_EQ(MF_InitComm(sim.path().c_str(), 1200), STATUS_OK);
    ASSERT_EQ(MF_SetRecvTimeout(300), STATUS_OK);
    char text[256] = {};
    EXPECT_EQ(MF_GetDevice_Ver(0, text), ERR_COMM);

    ASSERT_EQ(MF_SetRecvTimeout(2000), STATUS_OK);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto [status, serial] = SerialNumber();
        EXPECT_EQ(status, STATUS_OK);
        EXPECT_EQ(Hex(serial), Hex(kSerial)) << "the late version reply was taken for the serial number";
        std::memset(text, 0, sizeof text);
        EXPECT_EQ(MF_GetDevice_Ver(0, text), STATUS_OK);
        EXPECT_STREQ(text, kVersion);
    }
    MF_ExitComm();
}

TEST(LateReplies, AReplyAnEarlierProcessLeftOnTheLineIsNotTheFirstReply)
{
    // A long version text full of frames that look like replies, as block data of a card might be: a reader
    // still sending it to a process that has gone must not answer the next process's first call.
    const std::string fakeFrame = {0x02, 0x01, 0x02, 0x01, 0x4E, 0x4C};  // a status 1 reply, check included
    std::string longText;
    while (longText.size() + fakeFrame.size() <= 240)
        longText += fakeFrame;
    SimProcess sim({"--baud", "9600", "--version-text", longText});
    ASSERT_FALSE(sim.path().empty());

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t earlier = fork();
    if (earlier == 0) {
        if (MF_InitComm(sim.path().c_str(), 9600) != STATUS_OK)
            _exit(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the port's own settling
        const char go = 'g';
        if (write(ready[1], &go, 1) != 1)
            _exit(1);
        char text[256];
        MF_GetDevice_Ver(0, text);  // some 260 ms on the line: killed halfway
        _exit(0);
    }
    char go = 0;
    ASSERT_EQ(read(ready[0], &go, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    kill(earlier, SIGKILL);
    waitpid(earlier, nullptr, 0);
    close(ready[0]);
    close(ready[1]);

    ASSERT_EQ(MF_InitComm(sim.path().c_str(), 9600), STATUS_OK);
    auto [status, serial] = SerialNumber();
    EXPECT_EQ(status, STATUS_OK) << "the first call took the tail of the earlier process's reply";
    EXPECT_EQ(Hex(serial), Hex(kSerial));
    MF_ExitComm();
}

TEST(Fork, AChildNeverTouchesItsParentsPort)
{
    SimProcess parentsReader({"--version-text", "parent"});
    SimProcess childsReader({"--version-text", "child"});
    ASSERT_FALSE(parentsReader.path().empty());
    ASSERT_FALSE(childsReader.path().empty());
    ASSERT_EQ(MF_InitComm(parentsReader.path().c_str(), 115200), STATUS_OK);
    quelt_link *object = nullptr;
    ASSERT_EQ(quelt_open(parentsReader.path().c_str(), 115200, &object), ERR_PORT) << "the port is held";
    ASSERT_EQ(quelt_open("USB", 0, &object), STATUS_OK);

    const pid_t child = fork();
    if (child == 0) {
        // Every line of the child's verdict must hold; the exit code says which one did not.
        char text[256] = {};
        if (MF_GetDevice_Ver(0, text) != ERR_COMM || text[0] != 0)
            _exit(10);
        if (quelt_get_device_ver(object, 0, text) != ERR_COMM)
            _exit(11);
        if (MF_SetRecvTimeout(100) != ERR_PORT)
            _exit(12);
        if (MF_ExitComm() != STATUS_OK || MF_ExitComm() != ERR_PORT)
            _exit(13);
        if (quelt_close(object) != STATUS_OK)
            _exit(14);
        // A link the child opens itself is the child's.
        if (MF_InitComm(childsReader.path().c_str(), 115200) != STATUS_OK)
            _exit(15);
        if (MF_GetDevice_Ver(0, text) != STATUS_OK || std::strcmp(text, "child") != 0)
            _exit(16);
        MF_ExitComm();
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's check that failed, numbered in the test";

    // The parent's port was neither closed, flushed nor released by the child.
    char text[256] = {};
    EXPECT_EQ(MF_GetDevice_Ver(0, text), STATUS_OK);
    EXPECT_STREQ(text, "parent");
    EXPECT_EQ(quelt_open(parentsReader.path().c_str(), 115200, &object), ERR_PORT) << "still held exclusively";
    EXPECT_EQ(MF_ExitComm(), STATUS_OK);
}

TEST(Pool, SixtyFourLinksAtOnceAndNoMore)
{
    // USB links open no device: a cheap way to hold every link of the pool.
    std::vector<quelt_link *> links;
    for (int i = 0; i < 64; ++i) {
        quelt_link *link = nullptr;
        ASSERT_EQ(quelt_open("USB", 0, &link), STATUS_OK) << i;
        ASSERT_NE(link, nullptr);
        links.push_back(link);
    }
    quelt_link *extra = reinterpret_cast<quelt_link *>(0x1);
    EXPECT_EQ(quelt_open("USB", 0, &extra), ERR_PORT) << "the pool is full";
    EXPECT_EQ(extra, reinterpret_cast<quelt_link *>(0x1)) << "*link is set only on success";
    EXPECT_EQ(MF_InitComm("USB", 0), STATUS_OK) << "the process-wide link is not one of the pool";

    EXPECT_EQ(quelt_close(links.back()), STATUS_OK);
    EXPECT_EQ(quelt_close(links.back()), ERR_PORT) << "a link given back is not closed again";
    links.pop_back();
    quelt_link *again = nullptr;
    EXPECT_EQ(quelt_open("USB", 0, &again), STATUS_OK) << "a closed link goes back to the pool";
    links.push_back(again);
    for (quelt_link *link : links)
        EXPECT_EQ(quelt_close(link), STATUS_OK);
}

TEST(Pool, AFailedOpenTakesNoLink)
{
    for (int i = 0; i < 100; ++i) {
        quelt_link *link = nullptr;
        ASSERT_EQ(quelt_open("/nonexistent/port", 9600, &link), ERR_PORT);
        ASSERT_EQ(link, nullptr);
    }
    SimProcess sim({});
    ASSERT_FALSE(sim.path().empty());
    // Open, then refused at the rate: the port opened halfway is closed again, so the next open gets it.
    quelt_link *link = nullptr;
    EXPECT_EQ(quelt_open(sim.path().c_str(), 0, &link), ERR_PORT);
    EXPECT_EQ(link, nullptr);
    ASSERT_EQ(quelt_open(sim.path().c_str(), 115200, &link), STATUS_OK);
    char text[256] = {};
    EXPECT_EQ(quelt_get_device_ver(link, 0, text), STATUS_OK);
    EXPECT_EQ(quelt_close(link), STATUS_OK);
}

}  // namespace
