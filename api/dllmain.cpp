// The library's entry point. Loading and unloading do nothing: the link record is static data, already in its
// initial state, and no thread needs notice.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}
