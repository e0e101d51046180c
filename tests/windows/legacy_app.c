/* A 32-bit application written the way programs bound to this library have long been: no header and no import
 * library, only quelt.dll loaded by name and its functions looked up by ordinal, each typed by hand as a
 * __stdcall pointer. It runs one card cycle on the COM port named on its command line. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

typedef int(__stdcall *INITCOMM)(const char *, unsigned long);
typedef int(__stdcall *EXITCOMM)(void);
typedef int(__stdcall *REQUEST)(int, int, unsigned char *);
typedef int(__stdcall *ANTICOLL)(int, unsigned char *);
typedef int(__stdcall *SELECTCARD)(int, unsigned char *);
typedef int(__stdcall *LOADKEY)(int, unsigned char *);
typedef int(__stdcall *AUTHENTICATION)(int, int, int, unsigned char *);
typedef int(__stdcall *READBLOCKS)(int, int, int, unsigned char *);
typedef int(__stdcall *WRITEBLOCKS)(int, int, int, unsigned char *);
typedef int(__stdcall *HALT)(int);

static int failed = 0;

static void check(const char *step, int status)
{
    printf("%-16s %s (status %d)\n", step, status == 0 ? "ok" : "FAILED", status);
    if (status != 0)
        failed = 1;
}

int main(int argc, char *argv[])
{
    HINSTANCE dll;
    INITCOMM pInitComm;
    EXITCOMM pExitComm;
    REQUEST pRequest;
    ANTICOLL pAnticoll;
    SELECTCARD pSelect;
    LOADKEY pLoadKey;
    AUTHENTICATION pAuthentication;
    READBLOCKS pRead;
    WRITEBLOCKS pWrite;
    HALT pHalt;
    unsigned char cardType[2], uid[4], key[6], block[16], readBack[16];
    int i;

    if (argc != 2) {
        printf("usage: legacy_app COMn\n");
        return 2;
    }
    dll = LoadLibraryA("quelt.dll");
    if (dll == NULL) {
        printf("cannot load quelt.dll (error %lu)\n", GetLastError());
        return 1;
    }
    pInitComm = (INITCOMM)GetProcAddress(dll, MAKEINTRESOURCEA(2));
    pExitComm = (EXITCOMM)GetProcAddress(dll, MAKEINTRESOURCEA(3));
    pRequest = (REQUEST)GetProcAddress(dll, MAKEINTRESOURCEA(18));
    pAnticoll = (ANTICOLL)GetProcAddress(dll, MAKEINTRESOURCEA(19));
    pSelect = (SELECTCARD)GetProcAddress(dll, MAKEINTRESOURCEA(20));
    pHalt = (HALT)GetProcAddress(dll, MAKEINTRESOURCEA(21));
    pLoadKey = (LOADKEY)GetProcAddress(dll, MAKEINTRESOURCEA(22));
    pAuthentication = (AUTHENTICATION)GetProcAddress(dll, MAKEINTRESOURCEA(24));
    pRead = (READBLOCKS)GetProcAddress(dll, MAKEINTRESOURCEA(25));
    pWrite = (WRITEBLOCKS)GetProcAddress(dll, MAKEINTRESOURCEA(26));
    if (!pInitComm || !pExitComm || !pRequest || !pAnticoll || !pSelect || !pHalt || !pLoadKey ||
        !pAuthentication || !pRead || !pWrite) {
        printf("quelt.dll lacks an ordinal this program needs\n");
        return 1;
    }

    check("InitComm", pInitComm(argv[1], 9600));
    check("Request", pRequest(0, 1, cardType));
    check("Anticoll", pAnticoll(0, uid));
    printf("card type %02X%02X, UID %02X%02X%02X%02X\n", cardType[0], cardType[1], uid[0], uid[1], uid[2], uid[3]);
    check("Select", pSelect(0, uid));
    memset(key, 0xFF, sizeof key);
    check("LoadKey", pLoadKey(0, key));
    check("Authentication", pAuthentication(0, 0, 8, uid));
    for (i = 0; i < 16; i++)
        block[i] = (unsigned char)(0xA0 + i);
    check("Write block 8", pWrite(0, 8, 1, block));
    memset(readBack, 0, sizeof readBack);
    check("Read block 8", pRead(0, 8, 1, readBack));
    if (memcmp(block, readBack, sizeof block) != 0) {
        printf("block 8 read back differs from what was written\n");
        failed = 1;
    }
    check("Halt", pHalt(0));
    check("ExitComm", pExitComm());
    FreeLibrary(dll);
    printf(failed ? "card cycle FAILED\n" : "card cycle passed\n");
    return failed;
}
