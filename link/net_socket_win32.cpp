// Sockets on Windows: Winsock 2, started at the first connect and kept for the life of the process; names looked
// up without waiting for the resolver (GetAddrInfoExW with an OVERLAPPED, Windows 8 and later); a non-blocking
// connect and waits with select (its fd_set is a list of sockets on Windows, with no bound on their values).
// In this order: winsock2.h before windows.h's older socket declarations, mstcpip.h after the types it uses.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <mstcpip.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "link/net_socket.h"
#include "link/serial_port.h"

namespace quelt {
namespace {

// Keep-alive: a silent connection is probed after 10 s idle, then every 2 s (Windows counts 10 probes).
constexpr ULONG kKeepAliveIdleMs = 10000;
constexpr ULONG kKeepAliveIntervalMs = 2000;

INIT_ONCE gStartup = INIT_ONCE_STATIC_INIT;
bool gStarted = false;

// The asynchronous lookup's calls, taken from ws2_32 by name: Windows 7 has none of them (a lookup there is the
// system's blocking one), and the MinGW headers declare only the first.
using GetAddrInfoExWCall = int(WSAAPI *)(PCWSTR, PCWSTR, DWORD, LPGUID, const ADDRINFOEXW *, PADDRINFOEXW *,
                                         timeval *, LPOVERLAPPED, LPLOOKUPSERVICE_COMPLETION_ROUTINE, LPHANDLE);
using GetAddrInfoExCancelCall = int(WSAAPI *)(LPHANDLE);
using GetAddrInfoExOverlappedResultCall = int(WSAAPI *)(LPOVERLAPPED);
using FreeAddrInfoExWCall = void(WSAAPI *)(PADDRINFOEXW);
GetAddrInfoExWCall gGetAddrInfoEx = nullptr;
GetAddrInfoExCancelCall gGetAddrInfoExCancel = nullptr;
GetAddrInfoExOverlappedResultCall gGetAddrInfoExResult = nullptr;
FreeAddrInfoExWCall gFreeAddrInfoEx = nullptr;

template <class Call> Call Find(HMODULE module, const char *name)
{
    return reinterpret_cast<Call>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

BOOL CALLBACK StartWinsock(PINIT_ONCE, PVOID, PVOID *)
{
    WSADATA data;
    gStarted = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    const HMODULE ws2 = GetModuleHandleW(L"ws2_32.dll");
    if (ws2 != nullptr) {
        gGetAddrInfoEx = Find<GetAddrInfoExWCall>(ws2, "GetAddrInfoExW");
        gGetAddrInfoExCancel = Find<GetAddrInfoExCancelCall>(ws2, "GetAddrInfoExCancel");
        gGetAddrInfoExResult = Find<GetAddrInfoExOverlappedResultCall>(ws2, "GetAddrInfoExOverlappedResult");
        gFreeAddrInfoEx = Find<FreeAddrInfoExWCall>(ws2, "FreeAddrInfoExW");
    }
    return TRUE;
}

bool AsynchronousLookup()
{
    return gGetAddrInfoEx != nullptr && gGetAddrInfoExCancel != nullptr && gGetAddrInfoExResult != nullptr &&
           gFreeAddrInfoEx != nullptr;
}

SOCKET Handle(SocketHandle socket)
{
    return static_cast<SOCKET>(socket);
}

long RemainingMs(std::uint64_t deadlineMs)
{
    const std::uint64_t now = PortClockMs();
    if (now >= deadlineMs)
        return 0;
    return deadlineMs - now > LONG_MAX ? LONG_MAX : static_cast<long>(deadlineMs - now);
}

// select() on one socket for reading, writing (with errors, as a failed connect reports itself) or both;
// `waitMs` negative waits without a limit. The select result.
int Wait(SOCKET s, bool forWrite, long waitMs, bool &failed)
{
    fd_set ready, errors;
    FD_ZERO(&ready);
    FD_ZERO(&errors);
    FD_SET(s, &ready);
    FD_SET(s, &errors);
    timeval limit = {waitMs / 1000, (waitMs % 1000) * 1000};
    const int rc = select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &errors,
                          waitMs < 0 ? nullptr : &limit);
    failed = rc > 0 && FD_ISSET(s, &errors);
    return rc;
}

void Tune(SOCKET s)
{
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&on), sizeof on);
    tcp_keepalive values = {1, kKeepAliveIdleMs, kKeepAliveIntervalMs};
    DWORD returned = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
    // Every segment acknowledged at once, for good (SocketAcknowledgeNow has nothing left to do). Windows 8 and
    // later; elsewhere the call fails and changes nothing.
    DWORD everySegment = 1;
    WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &everySegment, sizeof everySegment, nullptr, 0, &returned, nullptr,
             nullptr);
}

void Note(SocketError *error, SocketFailure failure, int code)
{
    if (error != nullptr)
        *error = {failure, code};
}

// The error a failed connect left on its socket.
int PendingError(SOCKET s)
{
    int code = 0;
    int length = sizeof code;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&code), &length);
    return code;
}

bool Stopped(const StopFlag &stop)
{
    return stop.load(std::memory_order_relaxed) != 0;
}

// One address to connect to, from either kind of lookup.
struct Address {
    int family, type, protocol;
    const sockaddr *address;
    int length;
};

SOCKET ConnectOne(const Address &address, std::uint64_t deadlineMs, const StopFlag &stop, SocketError *error)
{
    const SOCKET s = socket(address.family, address.type, address.protocol);
    if (s == INVALID_SOCKET) {
        Note(error, SocketFailure::Connect, WSAGetLastError());
        return INVALID_SOCKET;
    }
    // A child process the caller starts must not keep the reader's connection open.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    Tune(s);
    if (connect(s, address.address, address.length) == 0)
        return s;
    const int code = WSAGetLastError();
    Note(error, SocketFailure::Connect, code);
    if (code == WSAEWOULDBLOCK) {
        // In pieces, so that a close waiting for the link is seen.
        for (;;) {
            const long left = RemainingMs(deadlineMs);
            bool failed = false;
            const int rc = Wait(s, true, left < static_cast<long>(kStopCheckMs) ? left : kStopCheckMs, failed);
            if (rc > 0 && !failed)
                return s;
            if (rc != 0) {
                Note(error, SocketFailure::Connect, rc < 0 ? WSAGetLastError() : PendingError(s));
                break;
            }
            if (RemainingMs(deadlineMs) == 0 || Stopped(stop)) {
                Note(error, Stopped(stop) ? SocketFailure::Stopped : SocketFailure::ConnectTimedOut, WSAETIMEDOUT);
                break;
            }
        }
    }
    closesocket(s);
    return INVALID_SOCKET;
}

// A name is looked up without waiting for the resolver, no later than the deadline. A lookup still running then
// is cancelled, but ends (and writes its answer) in the resolver's own time: its request therefore lives in
// static storage and is given back once it has ended, whoever waited for it.
constexpr std::size_t kResolveSlots = 64;

struct ResolveSlot {
    OVERLAPPED overlapped;
    HANDLE cancel;
    ADDRINFOEXW hints;
    PADDRINFOEXW result;
    wchar_t host[kMaxHostLength + 1];
    wchar_t service[6];
};

enum SlotState : LONG { kFree, kTaken, kAbandoned };

ResolveSlot gSlots[kResolveSlots];
std::atomic<LONG> gSlotStates[kResolveSlots];
// Each slot's event, made at its first use and kept.
HANDLE gSlotEvents[kResolveSlots];

void FreeResult(ResolveSlot &slot)
{
    if (slot.result != nullptr)
        gFreeAddrInfoEx(slot.result);
    slot.result = nullptr;
}

std::size_t TakeSlot()
{
    for (std::size_t i = 0; i < kResolveSlots; ++i) {
        LONG expected = kFree;
        if (gSlotStates[i].compare_exchange_strong(expected, kTaken)) {
            if (gSlotEvents[i] == nullptr)
                gSlotEvents[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (gSlotEvents[i] != nullptr)
                return i;
            gSlotStates[i].store(kFree);
            continue;
        }
        expected = kAbandoned;
        if (!gSlotStates[i].compare_exchange_strong(expected, kTaken))
            continue;
        if (WaitForSingleObject(gSlotEvents[i], 0) != WAIT_OBJECT_0) {
            gSlotStates[i].store(kAbandoned);
            continue;
        }
        FreeResult(gSlots[i]);
        return i;
    }
    return kResolveSlots;
}

// The addresses a lookup found, as a list to free.
struct Addresses {
    std::size_t slot = kResolveSlots;  // an asynchronous lookup's answer
    addrinfo *list = nullptr;          // the blocking lookup's answer
    Addresses() = default;
    Addresses(const Addresses &) = delete;
    Addresses &operator=(const Addresses &) = delete;
    ~Addresses()
    {
        if (list != nullptr)
            freeaddrinfo(list);
        if (slot != kResolveSlots) {
            FreeResult(gSlots[slot]);
            gSlotStates[slot].store(kFree);
        }
    }
};

// The MinGW headers declare ai_next as a pointer to a differently spelt struct of the same layout.
const ADDRINFOEXW *Next(const ADDRINFOEXW *a)
{
    return reinterpret_cast<const ADDRINFOEXW *>(a->ai_next);
}

bool Widen(const char *text, wchar_t *wide, int size)
{
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, size) > 0;
}

bool LookUpName(const NetName &name, std::uint64_t deadlineMs, const StopFlag &stop, Addresses &out,
                SocketError *failure)
{
    const std::size_t i = TakeSlot();
    if (i == kResolveSlots) {
        Note(failure, SocketFailure::ResolveBusy, 0);
        return false;  // every slot holds a lookup that has not ended: the resolver is not answering
    }
    ResolveSlot &slot = gSlots[i];
    slot = ResolveSlot{};
    if (!Widen(name.host, slot.host, kMaxHostLength + 1) || !Widen(name.service, slot.service, 6)) {
        gSlotStates[i].store(kFree);
        Note(failure, SocketFailure::Resolve, WSAHOST_NOT_FOUND);
        return false;
    }
    slot.hints.ai_family = AF_UNSPEC;
    slot.hints.ai_socktype = SOCK_STREAM;
    slot.hints.ai_protocol = IPPROTO_TCP;
    slot.hints.ai_flags = AI_ADDRCONFIG;
    ResetEvent(gSlotEvents[i]);
    slot.overlapped.hEvent = gSlotEvents[i];
    int error = gGetAddrInfoEx(slot.host, slot.service, NS_ALL, nullptr, &slot.hints, &slot.result, nullptr,
                               &slot.overlapped, nullptr, &slot.cancel);
    if (error == WSA_IO_PENDING) {
        for (;;) {
            const long left = RemainingMs(deadlineMs);
            const DWORD wait = static_cast<DWORD>(left < static_cast<long>(kStopCheckMs) ? left : kStopCheckMs);
            if (WaitForSingleObject(gSlotEvents[i], wait) == WAIT_OBJECT_0) {
                error = gGetAddrInfoExResult(&slot.overlapped);
                break;
            }
            if (RemainingMs(deadlineMs) == 0 || Stopped(stop)) {
                Note(failure, Stopped(stop) ? SocketFailure::Stopped : SocketFailure::ResolveTimedOut, 0);
                gGetAddrInfoExCancel(&slot.cancel);
                gSlotStates[i].store(kAbandoned);  // the next TakeSlot frees its answer once it has ended
                return false;
            }
        }
    }
    out.slot = i;  // given back by `out`, answer or none
    if (error != 0 || slot.result == nullptr) {
        Note(failure, SocketFailure::Resolve, error != 0 ? error : WSAHOST_NOT_FOUND);  // a Winsock code
        return false;
    }
    return true;
}

bool Resolve(const NetName &name, std::uint64_t deadlineMs, const StopFlag &stop, Addresses &out,
             SocketError *failure)
{
    if (name.hostKind == NetHost::Name && AsynchronousLookup())
        return LookUpName(name, deadlineMs, stop, out, failure);
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // An address written out is never looked up.
    hints.ai_flags = name.hostKind == NetHost::Name ? 0 : AI_NUMERICHOST;
    const int resolved = getaddrinfo(name.host, name.service, &hints, &out.list);
    if (resolved != 0)
        Note(failure, SocketFailure::Resolve, resolved);  // a Winsock code (WSAHOST_NOT_FOUND, ...)
    return resolved == 0;
}

}  // namespace

void SocketErrorText(const SocketError &error, char *text, std::uint32_t size)
{
    text[0] = '\0';
    switch (error.failure) {
    case SocketFailure::None:
    case SocketFailure::Closed:
    case SocketFailure::ResolveTimedOut:
    case SocketFailure::ResolveBusy:
    case SocketFailure::Stopped:
        return;
    default:
        break;
    }
    // Winsock's and the resolver's codes are system error codes: the system's message table words them, into the
    // caller's buffer (no allocation), on one line.
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                       nullptr, static_cast<DWORD>(error.code), 0, text, size, nullptr);
    DWORD end = n < size ? n : 0;
    while (end > 0 &&
           (text[end - 1] == ' ' || text[end - 1] == '.' || text[end - 1] == '\r' || text[end - 1] == '\n'))
        --end;
    text[end] = '\0';
    if (end == 0) {
        // A code the table does not know: its number.
        static const char kPrefix[] = "Winsock error ";
        char digits[12];
        int count = 0;
        unsigned value = static_cast<unsigned>(error.code);
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        std::uint32_t at = 0;
        for (const char *p = kPrefix; *p != '\0' && at + 1 < size; ++p)
            text[at++] = *p;
        while (count > 0 && at + 1 < size)
            text[at++] = digits[--count];
        text[at] = '\0';
    }
}

SocketHandle SocketConnect(const NetName &name, std::uint64_t deadlineMs, const StopFlag &stop, SocketError *error)
{
    InitOnceExecuteOnce(&gStartup, StartWinsock, nullptr, nullptr);
    if (!gStarted) {
        Note(error, SocketFailure::Connect, WSASYSNOTREADY);
        return kNoSocket;
    }
    Addresses addresses;
    if (!Resolve(name, deadlineMs, stop, addresses, error)) {
        return kNoSocket;
    }
    SOCKET s = INVALID_SOCKET;
    Note(error, SocketFailure::ConnectTimedOut, WSAETIMEDOUT);  // the bound passed before any address was tried
    auto more = [&] { return s == INVALID_SOCKET && RemainingMs(deadlineMs) > 0 && !Stopped(stop); };
    for (const addrinfo *a = addresses.list; a != nullptr && more(); a = a->ai_next)
        s = ConnectOne({a->ai_family, a->ai_socktype, a->ai_protocol, a->ai_addr, static_cast<int>(a->ai_addrlen)},
                       deadlineMs, stop, error);
    const PADDRINFOEXW found = addresses.slot != kResolveSlots ? gSlots[addresses.slot].result : nullptr;
    for (const ADDRINFOEXW *a = found; a != nullptr && more(); a = Next(a))
        s = ConnectOne({a->ai_family, a->ai_socktype, a->ai_protocol, a->ai_addr, static_cast<int>(a->ai_addrlen)},
                       deadlineMs, stop, error);
    if (s == INVALID_SOCKET && Stopped(stop))
        Note(error, SocketFailure::Stopped, 0);
    return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}

SocketResult SocketReceive(SocketHandle socket, std::uint8_t *bytes, std::uint32_t count, std::int64_t waitMs,
                           std::uint32_t &received, SocketError *error)
{
    received = 0;
    const SOCKET s = Handle(socket);
    bool failed = false;
    // A receive time-out near 2^32 ms must not wrap round to a negative, unlimited wait.
    const long wait = waitMs < 0 ? -1 : waitMs > LONG_MAX ? LONG_MAX : static_cast<long>(waitMs);
    const int rc = Wait(s, false, wait, failed);
    if (rc < 0) {
        Note(error, SocketFailure::Error, WSAGetLastError());
        return SocketResult::Broken;
    }
    if (rc == 0)
        return SocketResult::TimedOut;
    const int n = recv(s, reinterpret_cast<char *>(bytes), static_cast<int>(count), 0);
    if (n > 0) {
        received = static_cast<std::uint32_t>(n);
        return SocketResult::Done;
    }
    const int code = n < 0 ? WSAGetLastError() : 0;
    if (code == WSAEWOULDBLOCK)
        return SocketResult::TimedOut;
    // Closed by the peer (0), reset, or keep-alive gave up.
    Note(error, n == 0 ? SocketFailure::Closed : SocketFailure::Error, code);
    return SocketResult::Broken;
}

SocketResult SocketSend(SocketHandle socket, const std::uint8_t *bytes, std::uint32_t count,
                        std::uint64_t deadlineMs, std::uint32_t &sent, SocketError *error)
{
    sent = 0;
    const SOCKET s = Handle(socket);
    while (sent < count) {
        const int n = send(s, reinterpret_cast<const char *>(bytes + sent), static_cast<int>(count - sent), 0);
        if (n > 0) {
            sent += static_cast<std::uint32_t>(n);
            continue;
        }
        const int code = n < 0 ? WSAGetLastError() : 0;
        if (n < 0 && code != WSAEWOULDBLOCK) {
            Note(error, SocketFailure::Error, code);
            return SocketResult::Broken;
        }
        bool failed = false;
        const int rc = Wait(s, true, RemainingMs(deadlineMs), failed);
        if (rc < 0 || failed) {
            Note(error, SocketFailure::Error, rc < 0 ? WSAGetLastError() : PendingError(s));
            return SocketResult::Broken;
        }
        if (rc == 0)
            return SocketResult::TimedOut;
    }
    return SocketResult::Done;
}

void SocketAcknowledgeNow(SocketHandle) {}

void SocketClose(SocketHandle socket)
{
    if (socket != kNoSocket)
        closesocket(Handle(socket));
}

}  // namespace quelt
