// Network names against the resolver: addresses written out reach that address and no other, and a resolver that
// never answers holds an open, a reconnect or a close no longer than the connect bound. The cases that need a
// network of their own (only the loopback interface, a private resolv.conf pointing at a name server that never
// answers) run in a child in new network and mount namespaces, which needs root; elsewhere they are skipped.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "quelt.h"
#include "tests/network/scripted_server.h"

using namespace quelt::test;
using Clock = std::chrono::steady_clock;

namespace {

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A TCP listener on `address` (IPv4 or IPv6 text), port chosen by the system.
struct Listener {
    int fd = -1;
    unsigned port = 0;
    explicit Listener(const char *address)
    {
        sockaddr_storage storage = {};
        socklen_t length = 0;
        const bool six = std::strchr(address, ':') != nullptr;
        if (six) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&storage);
            a->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &a->sin6_addr);
            length = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&storage);
            a->sin_family = AF_INET;
            inet_pton(AF_INET, address, &a->sin_addr);
            length = sizeof *a;
        }
        fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 || listen(fd, 4) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length);
        port = ntohs(six ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                         : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    }
    ~Listener()
    {
        if (fd >= 0)
            close(fd);
    }
    // Whether a connection came (taken and closed).
    bool Connected()
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            return false;
        close(accept(fd, nullptr, nullptr));
        return true;
    }
};

// What a child in a private network reports: name=value lines, or "skip" with a reason.
using Report = std::map<std::string, std::string>;

void Put(int pipe, const std::string &key, long long value)
{
    const std::string line = key + "=" + std::to_string(value) + "\n";
    if (write(pipe, line.data(), line.size()) < 0)
        _exit(3);
}

bool WriteFile(const std::string &path, const std::string &text)
{
    FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    std::fputs(text.c_str(), file);
    return std::fclose(file) == 0;
}

// Runs `body` in a child with a network of its own (the loopback interface only, up; with `ipv4Address`, an IPv4
// address other than 127.0.0.1 on it as well, as a host on a network has) and a private view of the files,
// /etc/resolv.conf replaced by `resolvConf` when it is not empty. The child reports through the pipe it is given.
Report InPrivateNetwork(const std::string &resolvConf, const std::function<void(int pipe)> &body,
                        const char *ipv4Address = nullptr)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {{"skip", "no pipe"}};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const int out = fds[1];
        auto skip = [out](const std::string &why) {
            const std::string line = "skip=" + why + ": " + std::strerror(errno) + "\n";
            if (write(out, line.data(), line.size()) < 0)
                _exit(3);
            _exit(0);
        };
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            skip("new network and mount namespaces need root (unshare)");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            skip("cannot make the mounts private");
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request = {};
        std::strcpy(request.ifr_name, "lo");
        if (ioctl(s, SIOCGIFFLAGS, &request) != 0)
            skip("no loopback interface");
        request.ifr_flags |= IFF_UP;
        if (ioctl(s, SIOCSIFFLAGS, &request) != 0)
            skip("cannot bring the loopback interface up");
        if (ipv4Address != nullptr) {
            ifreq alias = {};
            std::strcpy(alias.ifr_name, "lo:1");
            auto *a = reinterpret_cast<sockaddr_in *>(&alias.ifr_addr);
            a->sin_family = AF_INET;
            inet_pton(AF_INET, ipv4Address, &a->sin_addr);
            if (ioctl(s, SIOCSIFADDR, &alias) != 0)
                skip("cannot add an IPv4 address");
        }
        close(s);
        if (!resolvConf.empty()) {
            char directory[] = "/tmp/quelt-resolver-XXXXXX";
            if (mkdtemp(directory) == nullptr)
                skip("no temporary directory");
            const std::string file = std::string(directory) + "/resolv.conf";
            if (!WriteFile(file, resolvConf) ||
                mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
                skip("cannot put a private resolv.conf in place");
            unlink(file.c_str());
            rmdir(directory);
        }
        body(out);
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    Report report;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos)
            report[line.substr(0, equals)] = line.substr(equals + 1);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report["crashed"] = std::to_string(status);
    return report;
}

void PutText(int pipe, const std::string &key, const std::string &value)
{
    const std::string line = key + "=" + value + "\n";
    if (write(pipe, line.data(), line.size()) < 0)
        _exit(3);
}

// Why the link (or, for null, this thread's last open) failed.
std::string Why(quelt_link *link)
{
    char text[256] = "";
    quelt_last_error(link, text, sizeof text);
    return text;
}

long long Number(const Report &report, const std::string &key)
{
    const auto found = report.find(key);
    return found == report.end() ? -1 : std::stoll(found->second);
}

// A name server on 127.0.0.1:53 that takes every query and answers none (UDP and TCP).
struct SilentNameServer {
    int udp = -1, tcp = -1;
    SilentNameServer()
    {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(udp, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            bind(tcp, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(tcp, 4) != 0)
            udp = tcp = -1;
    }
    ~SilentNameServer()
    {
        close(udp);
        close(tcp);
    }
};

// Long enough that a lookup waited for in full (two tries of 6 s) is told from one given up at the bound.
constexpr const char *kSilentResolvConf = "nameserver 127.0.0.1\noptions timeout:6 attempts:2\n";
constexpr const char *kName = "reader.lab.example";
// Under ThreadSanitizer the library looks names up the blocking way (it cannot follow glibc's resolver threads).
#if defined(__SANITIZE_THREAD__)
constexpr bool kBlockingLookup = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kBlockingLookup = true;
#else
constexpr bool kBlockingLookup = false;
#endif
#else
constexpr bool kBlockingLookup = false;
#endif

// A loaded machine (sanitizers, parallel jobs) may add this much to a bound.
constexpr long long kSlackMs = 2000;

TEST(NetworkNames, AZeroPaddedAddressReachesNoOtherHost)
{
    // 127.0.0.010 is 127.0.0.8 to a resolver that reads it as octal.
    Listener octal("127.0.0.8");
    ASSERT_GE(octal.fd, 0);
    const std::string port = std::to_string(octal.port);
    for (const std::string &name :
         {"tcp://127.0.0.010:" + port, "rfc2217://127.000.000.010:" + port, "tcp://127.0.8:" + port,
          "tcp://0x7f.0.0.8:" + port, "tcp://2130706440:" + port}) {
        SCOPED_TRACE(name);
        quelt_link *link = nullptr;
        EXPECT_EQ(quelt_open(name.c_str(), 9600, &link), ERR_PORT);
        EXPECT_EQ(MF_InitComm(name.c_str(), 9600), ERR_PORT);
        EXPECT_FALSE(octal.Connected()) << "reached 127.0.0.8";
    }
    quelt_link *link = nullptr;
    ASSERT_EQ(quelt_open(("tcp://127.0.0.8:" + port).c_str(), 9600, &link), 0) << "the address written plainly";
    EXPECT_TRUE(octal.Connected());
    EXPECT_EQ(quelt_close(link), 0);
}

// A server that accepts and never answers the RFC 2217 negotiation: the open waits for it up to the connect bound,
// but a close from another thread stops the wait.
TEST(NetworkNames, ACloseStopsAnOpenWaitingForTheServer)
{
    ScriptedServer server([](int c) { ReceiveFor(c, 4000); });
    long long openStatus = -1, openMs = -1;
    std::thread opening([&] {
        const auto start = Clock::now();
        openStatus = MF_InitComm(server.Name("rfc2217").c_str(), 9600);
        openMs = MillisecondsSince(start);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    MF_ExitComm();
    const long long closeMs = MillisecondsSince(start);
    opening.join();
    EXPECT_EQ(openStatus, ERR_PORT);
    EXPECT_LT(openMs, 300 + 1000) << "the open gives up for the close";
    EXPECT_LT(closeMs, 1000) << "the close does not wait for the server";
}

// The host has an IPv4 address of its own but no IPv6 one besides ::1: the resolver's AI_ADDRCONFIG would take
// IPv6 away, though the address written out is one the host can reach.
TEST(NetworkNames, AnIPv6AddressOpensWhereLoopbackIsTheHostsOnlyOne)
{
    const Report report = InPrivateNetwork(
        "",
        [](int out) {
            Listener six("::1");
            if (six.fd < 0) {
                Put(out, "no_ipv6", 1);
                return;
            }
            quelt_link *link = nullptr;
            Put(out, "status", quelt_open(("tcp://[::1]:" + std::to_string(six.port)).c_str(), 9600, &link));
            Put(out, "accepted", six.Connected());
            if (link != nullptr)
                quelt_close(link);
        },
        "10.200.0.1");
    if (report.count("skip") != 0)
        GTEST_SKIP() << report.at("skip");
    if (report.count("no_ipv6") != 0)
        GTEST_SKIP() << "no IPv6 on the loopback interface";
    EXPECT_EQ(report.count("crashed"), 0u)
        << "the child ended with status " << (report.count("crashed") ? report.at("crashed") : "");
    EXPECT_EQ(Number(report, "status"), 0);
    EXPECT_EQ(Number(report, "accepted"), 1);
}

TEST(NetworkNames, ASilentResolverHoldsAnOpenNoLongerThanItsBound)
{
    if (kBlockingLookup)
        GTEST_SKIP() << "a ThreadSanitizer build looks names up the blocking way";
    const Report report = InPrivateNetwork(kSilentResolvConf, [](int out) {
        SilentNameServer server;
        if (server.udp < 0) {
            Put(out, "no_server", 1);
            return;
        }
        const std::string name = std::string("tcp://") + kName + ":4001";
        auto start = Clock::now();
        Put(out, "mf_status", MF_InitComm(name.c_str(), 9600));
        Put(out, "mf_ms", MillisecondsSince(start));
        PutText(out, "mf_why", Why(nullptr));
        quelt_link *link = nullptr;
        start = Clock::now();
        Put(out, "long_status", quelt_open_with_timeout(name.c_str(), 9600, 5000, &link));
        Put(out, "long_ms", MillisecondsSince(start));
        PutText(out, "long_why", Why(nullptr));
        // An open on another thread, and the close that gives up waiting for it.
        std::thread opening([&] {
            const auto began = Clock::now();
            Put(out, "closed_open_status", MF_InitComm(name.c_str(), 9600));
            Put(out, "closed_open_ms", MillisecondsSince(began));
            PutText(out, "closed_open_why", Why(nullptr));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        start = Clock::now();
        MF_ExitComm();
        Put(out, "close_ms", MillisecondsSince(start));
        opening.join();
    });
    if (report.count("skip") != 0)
        GTEST_SKIP() << report.at("skip");
    ASSERT_EQ(report.count("no_server"), 0u) << "port 53 of the private loopback is taken";
    EXPECT_EQ(report.count("crashed"), 0u)
        << "the child ended with status " << (report.count("crashed") ? report.at("crashed") : "");
    EXPECT_EQ(Number(report, "mf_status"), ERR_PORT);
    EXPECT_GE(Number(report, "mf_ms"), 2900);
    EXPECT_LT(Number(report, "mf_ms"), 3000 + kSlackMs) << "the connect bound holds the lookup too";
    EXPECT_EQ(Number(report, "long_status"), ERR_PORT);
    EXPECT_GE(Number(report, "long_ms"), 4900);
    EXPECT_LT(Number(report, "long_ms"), 5000 + kSlackMs) << "a longer receive time-out sets the bound";
    EXPECT_EQ(Number(report, "closed_open_status"), ERR_PORT);
    EXPECT_LT(Number(report, "closed_open_ms"), 300 + 1000) << "the open gives up for the close";
    EXPECT_LT(Number(report, "close_ms"), 1000) << "the close does not wait for the lookup";
    const std::string lead = std::string("cannot resolve ") + kName + ": no answer from the resolver within ";
    EXPECT_EQ(report.at("mf_why"), lead + "3000 ms");
    EXPECT_EQ(report.at("long_why"), lead + "5000 ms");
    EXPECT_EQ(report.at("closed_open_why"), "the connect was given up: the link is being closed");
}

TEST(NetworkNames, AReconnectToASilentResolverHoldsNoCallOrCloseBeyondItsBound)
{
    if (kBlockingLookup)
        GTEST_SKIP() << "a ThreadSanitizer build looks names up the blocking way";
    const Report report = InPrivateNetwork(kSilentResolvConf, [](int out) {
        SilentNameServer server;
        if (server.udp < 0) {
            Put(out, "no_server", 1);
            return;
        }
        // The name resolves from a private hosts file for the open; the server then closes the connection, and
        // with the file gone the reconnect asks the silent name server.
        char directory[] = "/tmp/quelt-hosts-XXXXXX";
        if (mkdtemp(directory) == nullptr)
            return;
        const std::string hosts = std::string(directory) + "/hosts";
        WriteFile(hosts, std::string("127.0.0.1 ") + kName + "\n");
        if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            Put(out, "no_hosts", 1);
            return;
        }
        ScriptedServer reader([](int c) { ReceiveFor(c, 100); });
        const std::string name = std::string("tcp://") + kName + ":" + std::to_string(reader.port());
        auto open = [&](quelt_link **link) { return quelt_open_with_timeout(name.c_str(), 9600, 500, link); };
        quelt_link *link = nullptr;
        quelt_link *other = nullptr;
        Put(out, "open_status", open(&link));
        Put(out, "open_other_status", open(&other));
        umount2("/etc/hosts", 0);
        unlink(hosts.c_str());
        rmdir(directory);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server has closed both
        unsigned char atqa[2];
        auto start = Clock::now();
        Put(out, "exchange_status", quelt_request(link, 0, 0x52, atqa));
        Put(out, "exchange_ms", MillisecondsSince(start));
        PutText(out, "exchange_why", Why(link));
        std::thread exchanging([&] {
            const auto began = Clock::now();
            Put(out, "closed_exchange_status", quelt_request(other, 0, 0x52, atqa));
            Put(out, "closed_exchange_ms", MillisecondsSince(began));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        start = Clock::now();
        Put(out, "close_status", quelt_close(other));
        Put(out, "close_ms", MillisecondsSince(start));
        exchanging.join();
        quelt_close(link);
    });
    if (report.count("skip") != 0)
        GTEST_SKIP() << report.at("skip");
    ASSERT_EQ(report.count("no_server"), 0u) << "port 53 of the private loopback is taken";
    ASSERT_EQ(report.count("no_hosts"), 0u) << "cannot put a private hosts file in place";
    EXPECT_EQ(report.count("crashed"), 0u)
        << "the child ended with status " << (report.count("crashed") ? report.at("crashed") : "");
    ASSERT_EQ(Number(report, "open_status"), 0);
    ASSERT_EQ(Number(report, "open_other_status"), 0);
    EXPECT_EQ(Number(report, "exchange_status"), ERR_COMM);
    EXPECT_LT(Number(report, "exchange_ms"), 3000 + kSlackMs) << "the reconnect's lookup is bounded";
    EXPECT_EQ(report.at("exchange_why"),
              std::string("cannot resolve ") + kName + ": no answer from the resolver within 3000 ms");
    EXPECT_EQ(Number(report, "close_status"), 0);
    EXPECT_LT(Number(report, "close_ms"), 1000) << "the close does not wait for the lookup";
    EXPECT_EQ(Number(report, "closed_exchange_status"), ERR_COMM);
    EXPECT_LT(Number(report, "closed_exchange_ms"), 300 + 1000);
}

}  // namespace
