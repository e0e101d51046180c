/* x86: every export, resolved by ordinal, called through a __stdcall pointer, leaves the caller's stack pointer
 * where it was: the callee removed exactly its own arguments. The call is made in assembly so that nothing the
 * compiler does around it can hide a wrong adjustment. No port is open, so every call returns at once. */
#include <stdint.h>
#include <stdio.h>
#include <windows.h>

#include "quelt.h"

/* Pushes count words (args[0] last, so it is on top), calls fn, and reports how far esp moved: 0 when the
 * callee popped them all, -4 * count when it popped none. */
static int32_t CallMeasured(FARPROC fn, const uint32_t *args, uint32_t count, int32_t *espMoved)
{
    int32_t result, moved;
    __asm__ volatile("movl %%esp, %%esi\n\t"
                     "movl %[count], %%ecx\n\t"
                     "1:\n\t"
                     "testl %%ecx, %%ecx\n\t"
                     "jz 2f\n\t"
                     "pushl -4(%[args],%%ecx,4)\n\t"
                     "decl %%ecx\n\t"
                     "jmp 1b\n\t"
                     "2:\n\t"
                     "call *%[fn]\n\t"
                     "movl %%esp, %%edx\n\t"
                     "subl %%esi, %%edx\n\t"
                     "movl %%esi, %%esp\n\t"
                     : "=a"(result), "=&d"(moved)
                     : [fn] "b"(fn), [args] "D"(args), [count] "r"(count)
                     : "ecx", "esi", "memory", "cc");
    *espMoved = moved;
    return result;
}

/* A cdecl function of two arguments: the caller must clean up, so the measurement must see esp off by 8. */
static int __cdecl LeavesItsArguments(int a, int b)
{
    return a + b;
}

/* Stand-ins for the arguments: a byte value, and a pointer to a buffer large enough for any output. */
#define V 1u
#define B 0xB0FFu

struct Export {
    unsigned ordinal;
    const char *name;
    uint32_t words; /* 32-bit arguments */
    uint32_t args[5];
    int32_t expected;
};

int main(void)
{
    /* A port that does not exist: MF_InitComm fails, and every exchange after it fails at the first call. */
    static const char port[] = "\\\\.\\QUELT-NO-SUCH-PORT";
    static const struct Export exports[] = {
        {1, "MF_GetDLL_Ver", 1, {B}, STATUS_OK},
        {2, "MF_InitComm", 2, {0, 9600}, ERR_PORT}, /* args[0] becomes the port name */
        {3, "MF_ExitComm", 0, {0}, ERR_PORT},
        {4, "MF_SetRecvTimeout", 1, {300}, ERR_PORT},
        {5, "MF_GeneralCMD", 5, {0, B, V, B, B}, ERR_COMM},
        {6, "MF_GetDevice_Ver", 2, {0, B}, ERR_COMM},
        {7, "MF_ControlLED", 3, {0, V, V}, ERR_COMM},
        {8, "MF_ControlBuzzer", 2, {0, V}, ERR_COMM},
        {9, "MF_SetDeviceBaud", 2, {0, V}, ERR_COMM},
        {10, "MF_SetDeviceAddr", 2, {0, V}, ERR_COMM},
        {11, "MF_GetDeviceAddr", 2, {0, B}, ERR_COMM},
        {12, "MF_SetDeviceSNR", 2, {0, B}, ERR_COMM},
        {13, "MF_GetDeviceSNR", 2, {0, B}, ERR_COMM},
        {14, "MF_SetRF_ON", 1, {0}, ERR_COMM},
        {15, "MF_SetRF_OFF", 1, {0}, ERR_COMM},
        {16, "MF_DeviceReset", 1, {0}, ERR_COMM},
        {17, "MF_SetWiegandMode", 3, {0, V, V}, ERR_COMM},
        {18, "MF_Request", 3, {0, V, B}, ERR_COMM},
        {19, "MF_Anticoll", 2, {0, B}, ERR_COMM},
        {20, "MF_Select", 2, {0, B}, ERR_COMM},
        {21, "MF_Halt", 1, {0}, ERR_COMM},
        {22, "MF_LoadKey", 2, {0, B}, ERR_COMM},
        {23, "MF_LoadKeyFromEE", 3, {0, V, V}, ERR_COMM},
        {24, "MF_Authentication", 4, {0, V, V, B}, ERR_COMM},
        {25, "MF_Read", 4, {0, V, V, B}, ERR_COMM},
        {26, "MF_Write", 4, {0, V, V, B}, ERR_COMM},
        {27, "MF_Value", 4, {0, V, V, B}, ERR_COMM},
        {28, "MF_Transfer", 2, {0, V}, ERR_COMM},
        {29, "MF_StoreKeyToEE", 4, {0, V, V, B}, ERR_COMM},
        {60, "quelt_open_with_timeout", 4, {0, 9600, 300, B}, ERR_PORT}, /* args[0] becomes the port name */
        {61, "quelt_last_error", 3, {0, B, 256}, STATUS_OK},             /* why the open failed, on this thread */
    };
    static unsigned char buffer[256 * 16];
    int failures = 0;
    unsigned i, k;
    int32_t moved;

    const uint32_t controlArgs[2] = {2, 3};
    int32_t sum = CallMeasured((FARPROC)LeavesItsArguments, controlArgs, 2, &moved);
    if (sum != 5 || moved != -8) {
        printf("FAIL: the measurement itself: cdecl callee gave %d and moved esp by %d, expected 5 and -8\n",
               (int)sum, (int)moved);
        return 1;
    }

    HMODULE quelt = LoadLibraryA("quelt.dll");
    if (quelt == NULL) {
        printf("FAIL: LoadLibraryA(quelt.dll): error %lu\n", GetLastError());
        return 1;
    }
    for (i = 0; i < sizeof exports / sizeof exports[0]; ++i) {
        const struct Export *e = &exports[i];
        FARPROC fn = GetProcAddress(quelt, MAKEINTRESOURCEA(e->ordinal));
        FARPROC byName = GetProcAddress(quelt, e->name);
        uint32_t args[5];
        int32_t result;
        if (fn == NULL || fn != byName) {
            printf("FAIL: ordinal %u is not %s\n", e->ordinal, e->name);
            ++failures;
            continue;
        }
        for (k = 0; k < 5; ++k)
            args[k] = e->args[k] == B ? (uint32_t)(uintptr_t)buffer : e->args[k];
        if (e->ordinal == 2 || e->ordinal == 60)
            args[0] = (uint32_t)(uintptr_t)port;
        result = CallMeasured(fn, args, e->words, &moved);
        if (moved != 0 || result != e->expected) {
            printf("FAIL: %s (ordinal %u, %u words): esp moved by %d, result %#x (expected %#x)\n", e->name,
                   e->ordinal, (unsigned)e->words, (int)moved, (unsigned)result, (unsigned)e->expected);
            ++failures;
        }
    }
    printf("%u exports called by ordinal, %d failed\n", i, failures);
    return failures != 0;
}
