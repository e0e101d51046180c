// End to end under Wine: quelt.dll's Win32 serial path against quelt-sim on a Wine COM port, and its USB path
// through the stand-in EASYD12.dll. One scenario per run, named on the command line; run_wine.py sets up the
// port, the emulator options and the files each one needs.
#include <winsock2.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mifare/hex.h"
#include "quelt.h"

namespace {

int gChecks = 0;
int gFailures = 0;

std::string Hex(const std::uint8_t *bytes, std::size_t count)
{
    return quelt::mifare::SpacedHex(bytes, count);
}

void Expect(bool ok, const std::string &what, const std::string &detail = "")
{
    ++gChecks;
    if (!ok) {
        ++gFailures;
        std::printf("FAIL: %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    }
}

void ExpectStatus(const std::string &what, int actual, int expected)
{
    char detail[64];
    std::snprintf(detail, sizeof detail, "status 0x%02X, expected 0x%02X", actual, expected);
    Expect(actual == expected, what, detail);
}

void ExpectBytes(const std::string &what, const std::uint8_t *actual, const std::uint8_t *expected,
                 std::size_t count)
{
    Expect(std::memcmp(actual, expected, count) == 0, what,
           "got " + Hex(actual, count) + ", expected " + Hex(expected, count));
}

std::uint64_t NowMs()
{
    return GetTickCount64();
}

// ---- link: the link record's states on the Win32 serial path ----

// Serial port handles open in this process, found by asking every small handle value for its line settings.
// The test itself holds none, so these are quelt's. (Wine's GetProcessHandleCount always reports 0.)
int OpenPortHandles()
{
    int count = 0;
    for (std::uintptr_t value = 4; value < 0x4000; value += 4) {
        DCB settings = {};
        settings.DCBlength = sizeof settings;
        if (GetCommState(reinterpret_cast<HANDLE>(value), &settings))
            ++count;
    }
    return count;
}

void LinkCases(const char *port)
{
    unsigned char address = 0xEE;
    // The not-set-up state: a null handle, which every operating-system call refuses.
    ExpectStatus("MF_ExitComm before MF_InitComm", MF_ExitComm(), ERR_PORT);
    ExpectStatus("MF_SetRecvTimeout before MF_InitComm", MF_SetRecvTimeout(100), ERR_PORT);
    ExpectStatus("a command before MF_InitComm", MF_GetDeviceAddr(0, &address), ERR_COMM);

    struct NameCase {
        const char *name;
        int status;
    };
    const NameCase names[] = {
        {"usb", STATUS_OK}, {"USB", STATUS_OK}, {"usb2", STATUS_OK}, {"USBREADER", STATUS_OK},
        {"Usb", ERR_PORT},  {"us", ERR_PORT},   {"COM99", ERR_PORT}, {"\\\\.\\COM99", ERR_PORT},
    };
    for (const NameCase &c : names) {
        std::string name = std::string("MF_InitComm(\"") + c.name + "\")";
        ExpectStatus(name, MF_InitComm(c.name, 9600), c.status);
        // USB mode: both always succeed. A failed open: nothing is open to close or tune.
        ExpectStatus(name + " then MF_SetRecvTimeout", MF_SetRecvTimeout(200), c.status);
        ExpectStatus(name + " then MF_ExitComm", MF_ExitComm(), c.status);
    }

    ExpectStatus("MF_InitComm on the port", MF_InitComm(port, 9600), STATUS_OK);
    ExpectStatus("a command on the open port", MF_GetDeviceAddr(0, &address), STATUS_OK);
    Expect(OpenPortHandles() == 1, "the open port holds one handle");
    ExpectStatus("MF_InitComm again on the same port", MF_InitComm(port, 9600), STATUS_OK);
    Expect(OpenPortHandles() == 1, "re-initialising closes the old handle first");
    ExpectStatus("a command after re-initialising", MF_GetDeviceAddr(0, &address), STATUS_OK);
    ExpectStatus("switching to USB", MF_InitComm("USB", 0), STATUS_OK);
    Expect(OpenPortHandles() == 0, "switching to USB closes the serial port");
    ExpectStatus("back to the serial port", MF_InitComm(port, 9600), STATUS_OK);

    HANDLE second = CreateFileA(port, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    std::printf("note: a second exclusive open of %s while quelt holds it %s\n", port,
                second == INVALID_HANDLE_VALUE ? "is refused" : "succeeds (share mode 0 not enforced here)");
    if (second != INVALID_HANDLE_VALUE) {
        Expect(OpenPortHandles() == 2, "the handle search sees a second handle on the port");
        CloseHandle(second);
    }

    ExpectStatus("MF_ExitComm", MF_ExitComm(), STATUS_OK);
    Expect(OpenPortHandles() == 0, "MF_ExitComm closes the handle");
    ExpectStatus("MF_ExitComm twice", MF_ExitComm(), ERR_PORT);
    ExpectStatus("a command after MF_ExitComm", MF_GetDeviceAddr(0, &address), ERR_COMM);
    ExpectStatus("MF_SetRecvTimeout after MF_ExitComm", MF_SetRecvTimeout(100), ERR_PORT);
    ExpectStatus("MF_InitComm after MF_ExitComm", MF_InitComm(port, 9600), STATUS_OK);
    ExpectStatus("MF_ExitComm at the end", MF_ExitComm(), STATUS_OK);
}

// ---- commands: all of them against the emulator ----

const std::uint8_t kUid[4] = {0x11, 0x22, 0x33, 0x44};  // run_wine.py starts the emulator with this UID
const std::uint8_t kTransportKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A value block: the value, its complement and the value again (little-endian), then the address byte twice
// plain and twice complemented.
void MakeValueBlock(std::int32_t value, std::uint8_t block, std::uint8_t out[16])
{
    std::uint32_t v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) {
        out[i] = out[8 + i] = static_cast<std::uint8_t>(v >> (8 * i));
        out[4 + i] = static_cast<std::uint8_t>(~(v >> (8 * i)));
    }
    out[12] = out[14] = block;
    out[13] = out[15] = static_cast<std::uint8_t>(~block);
}

// Request, anticollision, select, key, authentication, and a write read back of `count` blocks from `block`.
void CardCycle(std::uint8_t block, std::uint8_t count, const std::uint8_t atqa[2])
{
    std::uint8_t cardType[2] = {}, uid[4] = {};
    ExpectStatus("MF_Request (REQA)", MF_Request(0, 1, cardType), STATUS_OK);
    ExpectBytes("ATQA", cardType, atqa, 2);
    ExpectStatus("MF_Anticoll", MF_Anticoll(0, uid), STATUS_OK);
    ExpectBytes("UID", uid, kUid, 4);
    ExpectStatus("MF_Select", MF_Select(0, uid), STATUS_OK);
    ExpectStatus("MF_LoadKey", MF_LoadKey(0, kTransportKey), STATUS_OK);
    ExpectStatus("MF_Authentication with key A", MF_Authentication(0, 0, block, uid), STATUS_OK);

    std::vector<std::uint8_t> data(16u * count), back(16u * count, 0);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + count);
    ExpectStatus("MF_Write", MF_Write(0, block, count, data.data()), STATUS_OK);
    ExpectStatus("MF_Read", MF_Read(0, block, count, back.data()), STATUS_OK);
    ExpectBytes("blocks read back", back.data(), data.data(), data.size());
}

void CommandCases()
{
    char text[256] = {};
    ExpectStatus("MF_GetDevice_Ver", MF_GetDevice_Ver(0, text), STATUS_OK);
    Expect(std::strcmp(text, "quelt wine") == 0, "version text", std::string("got \"") + text + "\"");

    unsigned char address = 0xEE;
    ExpectStatus("MF_SetDeviceAddr 5", MF_SetDeviceAddr(0, 5), STATUS_OK);
    ExpectStatus("MF_GetDeviceAddr at 5", MF_GetDeviceAddr(5, &address), STATUS_OK);
    Expect(address == 5, "address read back", std::to_string(address));
    ExpectStatus("MF_SetDeviceAddr back to 0", MF_SetDeviceAddr(5, 0), STATUS_OK);

    const std::uint8_t serial[8] = {0x00, 0x01, 0x02, 0x03, 0xA0, 0xB0, 0xC0, 0xD0};
    std::uint8_t serialBack[254] = {};
    ExpectStatus("MF_SetDeviceSNR", MF_SetDeviceSNR(0, serial), STATUS_OK);
    ExpectStatus("MF_GetDeviceSNR", MF_GetDeviceSNR(0, serialBack), STATUS_OK);
    ExpectBytes("serial number read back", serialBack, serial, 8);

    ExpectStatus("MF_ControlLED", MF_ControlLED(0, 1, 2), STATUS_OK);
    ExpectStatus("MF_ControlBuzzer", MF_ControlBuzzer(0, 3), STATUS_OK);
    ExpectStatus("MF_SetWiegandMode", MF_SetWiegandMode(0, 1, 0), STATUS_OK);
    ExpectStatus("MF_SetDeviceBaud (the rate the port has)", MF_SetDeviceBaud(0, 4), STATUS_OK);
    ExpectStatus("MF_DeviceReset", MF_DeviceReset(0), STATUS_OK);

    std::uint8_t cardType[2] = {0xEE, 0xEE};
    const std::uint8_t untouched[2] = {0xEE, 0xEE};
    ExpectStatus("MF_SetRF_OFF", MF_SetRF_OFF(0), STATUS_OK);
    Expect(MF_Request(0, 0, cardType) != STATUS_OK, "no card answers with the field off");
    ExpectBytes("ATQA untouched by a failed request", cardType, untouched, 2);
    ExpectStatus("MF_SetRF_ON", MF_SetRF_ON(0), STATUS_OK);

    const std::uint8_t atqa1k[2] = {0x04, 0x00};
    CardCycle(4, 3, atqa1k);

    // Value block 5 of sector 1 (authenticated by the cycle): 100 + 5 - 3, restored into block 6.
    std::uint8_t block[16], expected[16];
    MakeValueBlock(100, 5, block);
    ExpectStatus("MF_Write of a value block", MF_Write(0, 5, 1, block), STATUS_OK);
    const std::uint8_t five[4] = {5, 0, 0, 0}, three[4] = {3, 0, 0, 0}, zero[4] = {};
    ExpectStatus("MF_Value increment", MF_Value(0, 1, 5, five), STATUS_OK);
    ExpectStatus("MF_Transfer", MF_Transfer(0, 5), STATUS_OK);
    ExpectStatus("MF_Value decrement", MF_Value(0, 0, 5, three), STATUS_OK);
    ExpectStatus("MF_Transfer", MF_Transfer(0, 5), STATUS_OK);
    ExpectStatus("MF_Read of the value block", MF_Read(0, 5, 1, block), STATUS_OK);
    MakeValueBlock(102, 5, expected);
    ExpectBytes("value block after +5 -3", block, expected, 16);
    ExpectStatus("MF_Value restore", MF_Value(0, 2, 5, zero), STATUS_OK);
    ExpectStatus("MF_Transfer into block 6", MF_Transfer(0, 6), STATUS_OK);
    ExpectStatus("MF_Read of block 6", MF_Read(0, 6, 1, block), STATUS_OK);
    MakeValueBlock(102, 5, expected);  // the address byte travels with the value
    ExpectBytes("restored value in block 6", block, expected, 16);

    // A key kept in the reader's store authenticates like a loaded one; a wrong key does not.
    std::uint8_t uid[4] = {};
    const std::uint8_t wrongKey[6] = {1, 2, 3, 4, 5, 6};
    ExpectStatus("MF_LoadKey (wrong key)", MF_LoadKey(0, wrongKey), STATUS_OK);
    Expect(MF_Authentication(0, 0, 4, kUid) != STATUS_OK, "a wrong key does not authenticate");
    ExpectStatus("MF_StoreKeyToEE", MF_StoreKeyToEE(0, 0, 1, kTransportKey), STATUS_OK);
    ExpectStatus("MF_Request after the failed authentication", MF_Request(0, 0, cardType), STATUS_OK);
    ExpectStatus("MF_Anticoll", MF_Anticoll(0, uid), STATUS_OK);
    ExpectStatus("MF_Select", MF_Select(0, uid), STATUS_OK);
    ExpectStatus("MF_LoadKeyFromEE", MF_LoadKeyFromEE(0, 0, 1), STATUS_OK);
    ExpectStatus("MF_Authentication with the stored key", MF_Authentication(0, 0, 4, uid), STATUS_OK);

    ExpectStatus("MF_Halt", MF_Halt(0), STATUS_OK);
    Expect(MF_Request(0, 1, cardType) != STATUS_OK, "a halted card ignores REQA");
    ExpectStatus("a halted card answers WUPA", MF_Request(0, 0, cardType), STATUS_OK);

    const std::uint8_t getAddress[1] = {0x25};
    std::uint8_t reply[255] = {}, replyLength = 0;
    const std::uint8_t expectedReply[2] = {0x00, 0x00};
    ExpectStatus("MF_GeneralCMD", MF_GeneralCMD(0, getAddress, 1, reply, &replyLength), STATUS_OK);
    Expect(replyLength == 2, "MF_GeneralCMD reply length", std::to_string(replyLength));
    ExpectBytes("MF_GeneralCMD reply", reply, expectedReply, 2);
    ExpectStatus("MF_Read of 16 blocks", MF_Read(0, 4, 16, reply), ERR_PARAM);
}

// ---- line: what MF_InitComm makes of a port that an earlier program left in another state ----

// Opens the port by itself, hands its settings to `use`, closes it. The settings outlive the handle.
bool WithPortSettings(const char *port, bool (*use)(HANDLE, DCB &))
{
    HANDLE h = CreateFileA(port, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DCB settings = {};
    settings.DCBlength = sizeof settings;
    bool ok = GetCommState(h, &settings) && use(h, settings);
    CloseHandle(h);
    return ok;
}

// XON/XOFF both ways (the driver would swallow 0x11, the length byte of every block read), even parity, seven
// data bits, two stop bits.
bool DirtyLine(HANDLE h, DCB &settings)
{
    settings.fOutX = TRUE;
    settings.fInX = TRUE;
    settings.fParity = TRUE;
    settings.Parity = EVENPARITY;
    settings.ByteSize = 7;
    settings.StopBits = TWOSTOPBITS;
    settings.BaudRate = 9600;
    return SetCommState(h, &settings) != FALSE;
}

bool CheckCleanLine(HANDLE, DCB &settings)
{
    char detail[160];
    std::snprintf(detail, sizeof detail,
                  "baud %lu, %u data bits, parity %u (checked %u), stop bits %u, XON/XOFF %u/%u",
                  settings.BaudRate, settings.ByteSize, settings.Parity, settings.fParity, settings.StopBits,
                  settings.fOutX, settings.fInX);
    Expect(settings.BaudRate == 115200 && settings.ByteSize == 8 && settings.Parity == NOPARITY &&
               !settings.fParity && settings.StopBits == ONESTOPBIT && !settings.fOutX && !settings.fInX &&
               settings.fBinary,
           "MF_InitComm leaves a binary-clean 8N1 line at 115200", detail);
    return true;
}

// ---- timeout: the emulator drops every reply ----

void TimeoutCases()
{
    unsigned char address = 0;
    for (unsigned ms : {300u, 900u}) {
        ExpectStatus("MF_SetRecvTimeout(" + std::to_string(ms) + ")", MF_SetRecvTimeout(ms), STATUS_OK);
        std::uint64_t start = NowMs();
        ExpectStatus("a dropped reply", MF_GetDeviceAddr(0, &address), ERR_COMM);
        std::uint64_t elapsed = NowMs() - start;
        // GetTickCount64 ticks in 10 to 16 ms steps; Wine adds its own latency on top.
        Expect(elapsed + 20 >= ms && elapsed <= ms + 400, "ERR_COMM after about " + std::to_string(ms) + " ms",
               std::to_string(elapsed) + " ms");
    }
}

// ---- names: COM10 and up open through the \\.\ prefix ----

void NameCases(int count, char **names)
{
    for (int i = 0; i < count; ++i) {
        unsigned char address = 0xEE;
        std::string name = std::string("\"") + names[i] + "\"";
        ExpectStatus("MF_InitComm(" + name + ")", MF_InitComm(names[i], 9600), STATUS_OK);
        ExpectStatus("a command on " + name, MF_GetDeviceAddr(0, &address), STATUS_OK);
        ExpectStatus("MF_ExitComm on " + name, MF_ExitComm(), STATUS_OK);
    }
}

// ---- usb: the stand-in packet library beside quelt.dll ----

// A loopback port that was free a moment ago, its listener closed: a connection there is refused.
unsigned PortNobodyListensOn()
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address);
    int length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr *>(&address), &length);
    closesocket(s);
    return ntohs(address.sin_port);
}

// Each name a network link (Winsock 2) to the same ser2net in front of quelt-sim: a card cycle on each, the
// blocks of one apart from those of the other.
void NetworkCases(int count, char **names)
{
    const std::uint8_t atqa1k[2] = {0x04, 0x00};
    for (int i = 0; i < count; ++i) {
        std::string name = std::string("\"") + names[i] + "\"";
        ExpectStatus("MF_InitComm(" + name + ")", MF_InitComm(names[i], 9600), STATUS_OK);
        CardCycle(static_cast<std::uint8_t>(4 + 4 * i), 3, atqa1k);
        ExpectStatus("MF_ExitComm on " + name, MF_ExitComm(), STATUS_OK);
        // ser2net lets the device go a moment after its client left; until then its other accepter refuses.
        Sleep(300);
    }
    ExpectStatus("MF_InitComm with port 0", MF_InitComm("tcp://127.0.0.1:0", 9600), ERR_PORT);
    ExpectStatus("MF_InitComm with an unclosed bracket", MF_InitComm("rfc2217://[::1:4001", 9600), ERR_PORT);

    // Why, in Winsock's words (FormatMessage): a port nobody listens on, a name that never resolves.
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(PortNobodyListensOn());
    const std::string prefix = "connect to 127.0.0.1 port " + refused.substr(refused.rfind(':') + 1) + ": ";
    for (const auto &[name, lead] : {std::pair<std::string, std::string>{refused, prefix},
                                     {"rfc2217://reader.invalid:4001", "cannot resolve reader.invalid: "}}) {
        ExpectStatus("MF_InitComm(\"" + name + "\")", MF_InitComm(name.c_str(), 9600), ERR_PORT);
        char why[256] = "#";
        ExpectStatus("quelt_last_error after it", quelt_last_error(nullptr, why, sizeof why), STATUS_OK);
        const std::string text = why;
        std::printf("%s: %s\n", name.c_str(), why);
        // The system's own words follow, never the number alone.
        Expect(text.rfind(lead, 0) == 0 && text.size() > lead.size() + 5 &&
                   text.find("Winsock error") == std::string::npos,
               "the failure of " + name + " in the system's words", text);
    }

    // The raw accepter again: by a name the resolver looks up (asynchronously), and spelt with a part in octal,
    // which Winsock would read as 127 and which is refused rather than taken for another address than it shows.
    const std::string raw = "tcp://127.0.0.1:";
    for (int i = 0; i < count; ++i) {
        if (std::strncmp(names[i], raw.c_str(), raw.size()) != 0)
            continue;
        const std::string port = names[i] + raw.size();
        const std::string byName = "tcp://localhost:" + port;
        ExpectStatus("MF_InitComm(\"" + byName + "\")", MF_InitComm(byName.c_str(), 9600), STATUS_OK);
        unsigned char address = 0xEE;
        ExpectStatus("a command on " + byName, MF_GetDeviceAddr(0, &address), STATUS_OK);
        ExpectStatus("MF_ExitComm on " + byName, MF_ExitComm(), STATUS_OK);
        Sleep(300);
        const std::string octal = "tcp://0177.0.0.1:" + port;
        ExpectStatus("MF_InitComm(\"" + octal + "\")", MF_InitComm(octal.c_str(), 9600), ERR_PORT);
        MF_ExitComm();
    }
}

// ---- resolver: a name server that never answers (run_wine.py sets it up) ----

DWORD WINAPI OpenByName(LPVOID result)
{
    const ULONGLONG start = GetTickCount64();
    static_cast<long long *>(result)[0] = MF_InitComm("tcp://reader.lab.example:4001", 9600);
    static_cast<long long *>(result)[1] = static_cast<long long>(GetTickCount64() - start);
    return 0;
}

// The lookup is bounded by the connect bound, and a close from another thread stops it. The slack allows a loaded
// machine.
void ResolverCases()
{
    const long long slackMs = 2000;
    long long open[2] = {};
    OpenByName(open);
    ExpectStatus("MF_InitComm by a name no server answers for", static_cast<int>(open[0]), ERR_PORT);
    Expect(open[1] >= 2900 && open[1] < 3000 + slackMs, "the open gives up at the connect bound",
           std::to_string(open[1]) + " ms");
    char why[256] = "#";
    ExpectStatus("quelt_last_error after it", quelt_last_error(nullptr, why, sizeof why), STATUS_OK);
    Expect(std::string(why) == "cannot resolve reader.lab.example: no answer from the resolver within 3000 ms",
           "the open says the resolver did not answer", why);
    HANDLE thread = CreateThread(nullptr, 0, OpenByName, open, 0, nullptr);
    Sleep(300);
    const ULONGLONG start = GetTickCount64();
    MF_ExitComm();
    const long long closeMs = static_cast<long long>(GetTickCount64() - start);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    Expect(closeMs < 1000, "a close does not wait for the lookup", std::to_string(closeMs) + " ms");
    ExpectStatus("the open the close stopped", static_cast<int>(open[0]), ERR_PORT);
    Expect(open[1] < 300 + 1000, "the open gives up for the close", std::to_string(open[1]) + " ms");
}

void UsbCases()
{
    ExpectStatus("MF_InitComm(\"USB\")", MF_InitComm("USB", 0), STATUS_OK);
    char text[256] = {};
    ExpectStatus("MF_GetDevice_Ver over USB", MF_GetDevice_Ver(0, text), STATUS_OK);
    Expect(std::strcmp(text, "quelt wine") == 0, "version text over USB", std::string("got \"") + text + "\"");
    // Sector 32 of a 4K card has 15 data blocks: a 247-byte request frame out, a 241-byte reply payload in.
    const std::uint8_t atqa4k[2] = {0x02, 0x00};
    CardCycle(128, 15, atqa4k);
    ExpectStatus("MF_Halt over USB", MF_Halt(0), STATUS_OK);
    ExpectStatus("MF_ExitComm in USB mode", MF_ExitComm(), STATUS_OK);
}

// ---- usb-search: EASYD12.dll only where quelt.dll must not look, then beside it ----

void UsbSearchCases(const char *standIn)
{
    unsigned char address = 0xEE;
    ExpectStatus("MF_InitComm(\"USB\")", MF_InitComm("USB", 0), STATUS_OK);
    ExpectStatus("EASYD12.dll only in the current directory and on PATH", MF_GetDeviceAddr(0, &address), ERR_COMM);

    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(GetModuleHandleA("quelt.dll"), path, MAX_PATH);
    while (length > 0 && path[length - 1] != '\\')
        --length;
    std::strcpy(path + length, "EASYD12.dll");
    Expect(CopyFileA(standIn, path, FALSE) != FALSE, std::string("copy the stand-in to ") + path);
    ExpectStatus("EASYD12.dll beside quelt.dll, loaded at the next call", MF_GetDeviceAddr(0, &address),
                 STATUS_OK);
    Expect(address == 0, "address over USB", std::to_string(address));
}

// ---- threads: two threads on one link, and two links from two threads ----

// Each thread's share of the work and what it found wrong; the thread functions run with the Win32 calling
// convention CreateThread expects.
struct ThreadWork {
    quelt_link *link;           // null: the process-wide link of the MF_ functions
    const std::uint8_t *block;  // what block 4 (MF_Read) or 5 (raw command) holds
    const std::uint8_t *uid;    // the card a link of its own must find
    int calls;
    int wrong;
};

DWORD WINAPI ReadBlockFour(LPVOID argument)
{
    ThreadWork &work = *static_cast<ThreadWork *>(argument);
    for (int i = 0; i < work.calls; ++i) {
        std::uint8_t data[16] = {};
        work.wrong += MF_Read(0, 4, 1, data) != STATUS_OK || std::memcmp(data, work.block, 16) != 0;
    }
    return 0;
}

DWORD WINAPI ReadBlockFiveRaw(LPVOID argument)
{
    ThreadWork &work = *static_cast<ThreadWork *>(argument);
    const std::uint8_t readFive[3] = {0x38, 0x05, 0x01};
    for (int i = 0; i < work.calls; ++i) {
        std::uint8_t reply[255] = {};
        std::uint8_t length = 0;
        const int status = MF_GeneralCMD(0, readFive, 3, reply, &length);
        work.wrong +=
            status != STATUS_OK || length != 17 || reply[0] != 0 || std::memcmp(reply + 1, work.block, 16);
    }
    return 0;
}

DWORD WINAPI FindOwnCard(LPVOID argument)
{
    ThreadWork &work = *static_cast<ThreadWork *>(argument);
    for (int i = 0; i < work.calls; ++i) {
        std::uint8_t atqa[2] = {}, uid[4] = {};
        work.wrong += quelt_request(work.link, 0, 0, atqa) != STATUS_OK ||
                      quelt_anticoll(work.link, 0, uid) != STATUS_OK || std::memcmp(uid, work.uid, 4) != 0;
    }
    return 0;
}

void RunTogether(LPTHREAD_START_ROUTINE first, ThreadWork &a, LPTHREAD_START_ROUTINE second, ThreadWork &b)
{
    HANDLE threads[2] = {CreateThread(nullptr, 0, first, &a, 0, nullptr),
                         CreateThread(nullptr, 0, second, &b, 0, nullptr)};
    Expect(threads[0] != nullptr && threads[1] != nullptr, "start two threads");
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    CloseHandle(threads[0]);
    CloseHandle(threads[1]);
}

void ThreadCases(const char *port, const char *otherPort)
{
    constexpr int kCalls = 500;
    std::uint8_t four[16], five[16], uid[4];
    for (int i = 0; i < 16; ++i) {
        four[i] = static_cast<std::uint8_t>(0x40 + i);
        five[i] = static_cast<std::uint8_t>(0x50 + i);
    }
    ExpectStatus("MF_InitComm", MF_InitComm(port, 115200), STATUS_OK);
    std::uint8_t atqa[2];
    ExpectStatus("MF_Request", MF_Request(0, 0, atqa), STATUS_OK);
    ExpectStatus("MF_Anticoll", MF_Anticoll(0, uid), STATUS_OK);
    ExpectStatus("MF_Select", MF_Select(0, uid), STATUS_OK);
    ExpectStatus("MF_LoadKey", MF_LoadKey(0, kTransportKey), STATUS_OK);
    ExpectStatus("MF_Authentication", MF_Authentication(0, 0, 4, uid), STATUS_OK);
    ExpectStatus("MF_Write block 4", MF_Write(0, 4, 1, four), STATUS_OK);
    ExpectStatus("MF_Write block 5", MF_Write(0, 5, 1, five), STATUS_OK);
    ThreadWork blockFour = {nullptr, four, nullptr, kCalls, 0};
    ThreadWork blockFive = {nullptr, five, nullptr, kCalls, 0};
    RunTogether(ReadBlockFour, blockFour, ReadBlockFiveRaw, blockFive);
    Expect(blockFour.wrong == 0, "MF_Read of block 4 beside another thread", std::to_string(blockFour.wrong));
    Expect(blockFive.wrong == 0, "raw read of block 5 beside another thread", std::to_string(blockFive.wrong));
    ExpectStatus("MF_ExitComm", MF_ExitComm(), STATUS_OK);

    quelt_link *links[2] = {nullptr, nullptr};
    ExpectStatus("quelt_open", quelt_open(port, 115200, &links[0]), STATUS_OK);
    ExpectStatus("quelt_open of the other port", quelt_open(otherPort, 115200, &links[1]), STATUS_OK);
    const std::uint8_t otherUid[4] = {0xA1, 0xB2, 0xC3, 0xD4};  // run_wine.py gives the second emulator this UID
    ThreadWork own = {links[0], nullptr, kUid, kCalls, 0};
    ThreadWork other = {links[1], nullptr, otherUid, kCalls, 0};
    if (links[0] != nullptr && links[1] != nullptr) {
        RunTogether(FindOwnCard, own, FindOwnCard, other);
        Expect(own.wrong == 0, "the first link finds its own card", std::to_string(own.wrong));
        Expect(other.wrong == 0, "the second link finds its own card", std::to_string(other.wrong));
    }
    ExpectStatus("quelt_close", quelt_close(links[0]), STATUS_OK);
    ExpectStatus("quelt_close of the other link", quelt_close(links[1]), STATUS_OK);
}

int Usage()
{
    std::printf("usage: wine_e2e link PORT | commands PORT | timeout PORT | names NAME... | network NAME... | "
                "resolver | usb | usb-search STANDIN | threads PORT OTHER-PORT\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return Usage();
    std::string scenario = argv[1];
    if (scenario == "link" && argc == 3) {
        LinkCases(argv[2]);
    } else if ((scenario == "commands" || scenario == "timeout") && argc == 3) {
        bool commands = scenario == "commands";
        if (commands)
            Expect(WithPortSettings(argv[2], DirtyLine), "leave XON/XOFF, parity and 7E2 on the line");
        ExpectStatus(std::string("MF_InitComm(\"") + argv[2] + "\")", MF_InitComm(argv[2], 115200), STATUS_OK);
        if (commands)
            CommandCases();
        else
            TimeoutCases();
        ExpectStatus("MF_ExitComm", MF_ExitComm(), STATUS_OK);
        if (commands)
            Expect(WithPortSettings(argv[2], CheckCleanLine), "read the line settings back");
    } else if (scenario == "names" && argc >= 3) {
        NameCases(argc - 2, argv + 2);
    } else if (scenario == "network" && argc >= 3) {
        NetworkCases(argc - 2, argv + 2);
    } else if (scenario == "resolver" && argc == 2) {
        ResolverCases();
    } else if (scenario == "usb" && argc == 2) {
        UsbCases();
    } else if (scenario == "usb-search" && argc == 3) {
        UsbSearchCases(argv[2]);
    } else if (scenario == "threads" && argc == 4) {
        ThreadCases(argv[2], argv[3]);
    } else {
        return Usage();
    }
    std::printf("%s: %d checks, %d failed\n", scenario.c_str(), gChecks, gFailures);
    return gFailures == 0 && gChecks > 0 ? 0 : 1;
}
