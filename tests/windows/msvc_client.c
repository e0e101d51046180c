/* A program built as Visual Studio builds one: compiled for the MSVC target, with quelt.h and no dllimport, and
 * linked against quelt.lib, the MSVC import library, so that every call goes through the name the MSVC compiler
 * gives it (on x86 _MF_Read@16). No MSVC C runtime exists where it is built: it has its own entry point and
 * writes and exits through kernel32. It runs a card cycle on the COM port named on its command line through the
 * MF_ functions, then another on a link of its own. */
#include <quelt.h>

typedef void *HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void *data, unsigned long size,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) char *__stdcall GetCommandLineA(void);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

#define STD_OUTPUT_HANDLE ((unsigned long)-11)

static int failures;

static void Print(const char *text)
{
    unsigned long length = 0, written;
    while (text[length])
        ++length;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, 0);
}

static void PrintHex(const unsigned char *bytes, unsigned count)
{
    static const char digits[] = "0123456789ABCDEF";
    char text[3] = {0, 0, 0};
    for (unsigned i = 0; i < count; ++i) {
        text[0] = digits[bytes[i] >> 4];
        text[1] = digits[bytes[i] & 15];
        Print(text);
    }
}

static void Check(const char *step, int status, int expected)
{
    unsigned char value = (unsigned char)status;
    Print(status == expected ? "ok     " : "FAILED ");
    Print(step);
    Print(" (status ");
    PrintHex(&value, 1);
    Print(")\n");
    if (status != expected)
        ++failures;
}

static void Same(const char *what, const unsigned char *actual, const unsigned char *expected, unsigned count)
{
    int same = 1;
    for (unsigned i = 0; i < count; ++i)
        same &= actual[i] == expected[i];
    Print(same ? "ok     " : "FAILED ");
    Print(what);
    Print(": ");
    PrintHex(actual, count);
    Print("\n");
    if (!same)
        ++failures;
}

static const char *LastWord(char *line)
{
    char *word = line;
    for (char *c = line; *c; ++c)
        if (*c == ' ' && c[1] && c[1] != ' ')
            word = c + 1;
    return word;
}

static const unsigned char kUid[4] = {0x11, 0x22, 0x33, 0x44};
static const unsigned char kKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

static void ProcessWideLink(const char *port)
{
    unsigned char atqa[2], uid[4], blocks[32], back[32];
    for (unsigned i = 0; i < sizeof blocks; ++i)
        blocks[i] = (unsigned char)(0xA0 + i);
    Check("MF_InitComm", MF_InitComm(port, 9600), STATUS_OK);
    Check("MF_Request", MF_Request(0, 1, atqa), STATUS_OK);
    Check("MF_Anticoll", MF_Anticoll(0, uid), STATUS_OK);
    Same("UID", uid, kUid, 4);
    Check("MF_Select", MF_Select(0, uid), STATUS_OK);
    Check("MF_LoadKey", MF_LoadKey(0, kKey), STATUS_OK);
    Check("MF_Authentication", MF_Authentication(0, 0, 4, uid), STATUS_OK);
    Check("MF_Write of blocks 4 and 5", MF_Write(0, 4, 2, blocks), STATUS_OK);
    Check("MF_Read of blocks 4 and 5", MF_Read(0, 4, 2, back), STATUS_OK);
    Same("blocks read back", back, blocks, sizeof blocks);
    Check("MF_Read of 16 blocks", MF_Read(0, 4, 16, back), ERR_PARAM);
    Check("MF_Halt", MF_Halt(0), STATUS_OK);
    Check("MF_ExitComm", MF_ExitComm(), STATUS_OK);
}

static void OwnLink(const char *port)
{
    quelt_link *link = 0;
    unsigned char atqa[2], uid[4], block[16], back[16];
    for (unsigned i = 0; i < sizeof block; ++i)
        block[i] = (unsigned char)(0x30 + i);
    Check("quelt_open", quelt_open(port, 9600, &link), STATUS_OK);
    Check("quelt_request", quelt_request(link, 0, 0, atqa), STATUS_OK);
    Check("quelt_anticoll", quelt_anticoll(link, 0, uid), STATUS_OK);
    Same("UID over a link", uid, kUid, 4);
    Check("quelt_select", quelt_select(link, 0, uid), STATUS_OK);
    Check("quelt_load_key", quelt_load_key(link, 0, kKey), STATUS_OK);
    Check("quelt_authentication", quelt_authentication(link, 0, 0, 8, uid), STATUS_OK);
    Check("quelt_write of block 8", quelt_write(link, 0, 8, 1, block), STATUS_OK);
    Check("quelt_read of block 8", quelt_read(link, 0, 8, 1, back), STATUS_OK);
    Same("block read back over a link", back, block, sizeof block);
    Check("quelt_close", quelt_close(link), STATUS_OK);
    Check("quelt_close of no link", quelt_close(0), ERR_PARAM);
}

void Start(void)
{
    char version[32];
    const char *port = LastWord(GetCommandLineA());
    Check("MF_GetDLL_Ver", MF_GetDLL_Ver(version), STATUS_OK);
    Print(version);
    Print("\n");
    ProcessWideLink(port);
    OwnLink(port);
    Print(failures ? "msvc_client: FAILED\n" : "msvc_client: every check passed\n");
    ExitProcess(failures ? 1 : 0);
}
