/* A program built as Visual Studio builds one against the card engine: compiled for the MSVC target with
 * quelt_card.h and linked against quelt-card.lib and quelt.lib, the MSVC import libraries, so that every engine
 * call goes through the name the MSVC compiler gives it (on x86 __imp__quelt_card_begin@12). Like msvc_client it
 * has its own entry point and writes and exits through kernel32. On the COM port named on its command line it
 * opens a link, begins a session, scans the card, writes a block and reads it back through the engine. */
#include <quelt_card.h>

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
    unsigned char value[2] = {(unsigned char)(status >> 8), (unsigned char)status};
    Print(status == expected ? "ok     " : "FAILED ");
    Print(step);
    Print(" (status ");
    PrintHex(value, 2);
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

void Start(void)
{
    const char *port = LastWord(GetCommandLineA());
    quelt_link *link = 0;
    quelt_card_session *session = 0;
    quelt_card_info info;
    unsigned char block[16], back[16];
    const char *name = quelt_card_status_name(QUELT_CARD_ERR_NULL);
    for (unsigned i = 0; i < sizeof block; ++i)
        block[i] = (unsigned char)(0x50 + i);
    Print("quelt_card_status_name: ");
    Print(name ? name : "(null)");
    Print("\n");
    Check("quelt_open", quelt_open(port, 9600, &link), STATUS_OK);
    Check("quelt_card_begin", quelt_card_begin(link, 0, &session), QUELT_CARD_OK);
    Check("quelt_card_add_key", quelt_card_add_key(session, QUELT_CARD_KEY_A, kKey), QUELT_CARD_OK);
    Check("quelt_card_scan", quelt_card_scan(session, &info), QUELT_CARD_OK);
    Same("UID", info.uid, kUid, 4);
    Check("quelt_card_write of block 4", quelt_card_write(session, 4, 1, block, 0), QUELT_CARD_OK);
    Check("quelt_card_read of block 4", quelt_card_read(session, 4, 1, back), QUELT_CARD_OK);
    Same("block read back through the engine", back, block, sizeof block);
    Check("quelt_card_end", quelt_card_end(session), QUELT_CARD_OK);
    Check("quelt_card_end of no session", quelt_card_end(0), QUELT_CARD_ERR_NULL);
    Check("quelt_close", quelt_close(link), STATUS_OK);
    Print(failures ? "msvc_card_client: FAILED\n" : "msvc_card_client: every check passed\n");
    ExitProcess(failures ? 1 : 0);
}
