#include "ui/UiApp.h"

#include "core/Log.h"
#include "platform/windows/Native.h"
#include "ui/AppWatcher.h"
#include "ui/windows/Gfx.h"
#include "ui/windows/MainWindow.h"
#include "ui/windows/NativeUi.h"

namespace Veridane::Ui::UiApp {

namespace {

namespace Native = Ui::Windows::Native;

constexpr DWORD AlreadyExists = 183;  // ERROR_ALREADY_EXISTS
constexpr UINT ShowYourself = WM_APP + 1;

// Another tray runs in this session: it comes to the front, unless this start is a hidden one,
// which finds the tray running and has nothing to do. A tray still starting has no window yet,
// and this start ends all the same.
void HandOver(bool tray) {
    HWND running = Native::FindWindowW(L"Veridane.Main", nullptr);
    if (!running || tray) return;
    Native::AllowSetForegroundWindow(ASFW_ANY);
    Native::PostMessageW(running, ShowYourself, 0, 0);
}

// Creates the window and runs the user-interface thread's messages until it is destroyed.
void RunWindow(bool tray, bool devAgent, AppWatcher& watcher) {
    MainWindow window(devAgent, watcher);
    window.Create(!tray);
    MSG message;
    while (Native::GetMessageW(&message, nullptr, 0, 0) > 0) {
        // Tab, Enter and Escape move between and press the window's controls.
        HWND main = window.Handle();
        if (main && Native::IsDialogMessageW(main, &message)) continue;
        Native::TranslateMessage(&message);
        Native::DispatchMessageW(&message);
    }
}

}  // namespace

int Run(bool tray, bool devAgent) {
    try {
        // Held until the process ends, when Windows removes it: while it exists, this
        // session's tray runs. Any failure to make it counts as being the first.
        (void)Native::CreateMutexW(nullptr, FALSE, L"Local\\Veridane.App");
        if (Native::LastError() == AlreadyExists) {
            HandOver(tray);
            return 0;
        }
        AppWatcher watcher(!devAgent);
        return RunSteps({
            .StartDrawing = Gfx::Init,
            .StartWatcher = [&] { watcher.Start(); },
            .RunWindow = [&] { RunWindow(tray, devAgent, watcher); },
            // The end of the Windows session may have stopped it already; then this does nothing.
            .StopWatcher = [&] { watcher.Stop(); },
        });
    } catch (...) {
        // Not even the steps could be set out; the tray ends as every tray does.
        Core::Log::Caught("The tray failed");
    }
    return 0;
}

}  // namespace Veridane::Ui::UiApp
