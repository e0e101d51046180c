// Stops on Windows: the console's control handler, which runs on a thread of its own, sets an event that every
// wait also waits for.
#include <windows.h>

#include "cli/platform/stop_request.h"

namespace quelt::cli {

namespace {

HANDLE gStop = nullptr;

BOOL WINAPI OnControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    SetEvent(gStop);
    return TRUE;
}

}  // namespace

StopRequest::StopRequest()
{
    gStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnControl, TRUE);
}

StopRequest::~StopRequest()
{
    SetConsoleCtrlHandler(OnControl, FALSE);
    CloseHandle(gStop);
    gStop = nullptr;
}

bool StopRequest::stopped() const
{
    return WaitForSingleObject(gStop, 0) == WAIT_OBJECT_0;
}

bool StopRequest::Pause(unsigned milliseconds) const
{
    return WaitForSingleObject(gStop, milliseconds) == WAIT_TIMEOUT;
}

}  // namespace quelt::cli
