// quelt-bench-alloc PORT COMMANDS [READS_ONLY]: runs COMMANDS library calls against the responder on PORT, cycling
// through every command export, and prints how many heap allocations were made while they ran. The allocator
// is interposed here: the library's calls to malloc and friends resolve to this executable's definitions.
// Also the program callgrind runs to count the library's instructions per exchange.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "quelt.h"
#include "version/program_version.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};

void Note()
{
    if (gCounting.load(std::memory_order_relaxed))
        gAllocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" void *malloc(size_t size)
{
    Note();
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
    Note();
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *p, size_t size)
{
    Note();
    return __libc_realloc(p, size);
}

extern "C" void *memalign(size_t alignment, size_t size)
{
    Note();
    return __libc_memalign(alignment, size);
}

extern "C" void *aligned_alloc(size_t alignment, size_t size)
{
    Note();
    return __libc_memalign(alignment, size);
}

extern "C" int posix_memalign(void **out, size_t alignment, size_t size)
{
    Note();
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : 12;  // ENOMEM
}

extern "C" void free(void *p)
{
    __libc_free(p);
}

namespace {

unsigned char gKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
unsigned char gUid[4] = {1, 2, 3, 4};
unsigned char gBlocks[16 * 15];
unsigned char gOut[256];
char gText[256];

// The raw command and every command export, in a fixed order; each returns the call's status.
int RunCommand(unsigned which)
{
    unsigned char length = 0;
    static const unsigned char kPayload[3] = {0x2B, 0x01, 0x01};
    switch (which % 25) {
    case 0:
        return MF_GeneralCMD(0, kPayload, 3, gOut, &length);
    case 1:
        return MF_Read(0, 4, 1, gBlocks);
    case 2:
        return MF_Write(0, 4, 1, gBlocks);
    case 3:
        return MF_Request(0, 0, gOut);
    case 4:
        return MF_Anticoll(0, gOut);
    case 5:
        return MF_Select(0, gUid);
    case 6:
        return MF_Authentication(0, 0, 4, gUid);
    case 7:
        return MF_LoadKey(0, gKey);
    case 8:
        return MF_LoadKeyFromEE(0, 0, 1);
    case 9:
        return MF_StoreKeyToEE(0, 0, 1, gKey);
    case 10:
        return MF_Value(0, 1, 5, gUid);
    case 11:
        return MF_Transfer(0, 5);
    case 12:
        return MF_Halt(0);
    case 13:
        return MF_GetDevice_Ver(0, gText);
    case 14:
        return MF_GetDeviceAddr(0, gOut);
    case 15:
        return MF_SetDeviceAddr(0, 0);
    case 16:
        return MF_GetDeviceSNR(0, gOut);
    case 17:
        return MF_SetDeviceSNR(0, gBlocks);
    case 18:
        return MF_SetRF_ON(0);
    case 19:
        return MF_SetRF_OFF(0);
    case 20:
        return MF_ControlLED(0, 1, 1);
    case 21:
        return MF_ControlBuzzer(0, 1);
    case 22:
        return MF_SetWiegandMode(0, 0, 0);
    case 23:
        return MF_SetDeviceBaud(0, 3);
    default:
        return MF_DeviceReset(0);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (quelt::PrintVersionIfAsked(argc, argv, "quelt-bench-alloc"))
        return 0;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT COMMANDS [READS_ONLY]\n", argv[0]);
        return 2;
    }
    const long commands = std::atol(argv[2]);
    const bool readsOnly = argc > 3 && std::strcmp(argv[3], "reads") == 0;
    if (MF_InitComm(argv[1], 115200) != STATUS_OK) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    long failures = 0;
    gCounting = true;
    for (long i = 0; i < commands; ++i) {
        // Reader statuses pass through (the echoed reply may make MF_Select report an incomplete UID); only
        // the library's own failures count.
        int status = readsOnly ? MF_Read(0, 4, 1, gBlocks) : RunCommand(static_cast<unsigned>(i));
        if (status == ERR_FRAME || status == ERR_COMM)
            ++failures;
    }
    gCounting = false;
    MF_ExitComm();
    std::printf("{\"commands\": %ld, \"allocations\": %ld, \"failures\": %ld}\n", commands, gAllocations.load(),
                failures);
    return failures == 0 ? 0 : 1;
}
