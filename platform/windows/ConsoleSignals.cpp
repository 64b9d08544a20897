#include "platform/ConsoleSignals.h"

#include <windows.h>

#include "os/windows/Unique.h"

namespace Veridane::Platform::ConsoleSignals {

namespace {

// Manual-reset, initially not set; they live as long as the process.
HANDLE stopRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
HANDLE cleanedUp = CreateEventW(nullptr, TRUE, FALSE, nullptr);

BOOL WINAPI OnConsoleEvent(DWORD event) {
    SetEvent(stopRequested);
    // Windows ends the process when this returns for these events: give the agent its stop.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(cleanedUp, 8'000);
    return TRUE;
}

}  // namespace

void WaitForStop() {
    AttachConsole(ATTACH_PARENT_PROCESS);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    WaitForSingleObject(stopRequested, INFINITE);
}

void Stopped() { SetEvent(cleanedUp); }

}  // namespace Veridane::Platform::ConsoleSignals
