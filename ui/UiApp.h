#pragma once
// The tray role of the program: one tray per user session. A second start hands over to the
// running one, which shows its window unless the second start was hidden ("--tray").
#include <functional>

namespace Veridane::Ui::UiApp {

// tray: start hidden in the notification area; devAgent: talk to a pipe server that is not the
// running service (a console agent). Runs the user-interface thread until the window is
// destroyed; always 0, whatever fails.
int Run(bool tray, bool devAgent);

// What the first tray of a session does, in order, once it knows it is the first.
struct Steps {
    std::function<void()> StartDrawing;  // GDI+ and the brand fonts
    std::function<void()> StartWatcher;
    std::function<void()> RunWindow;     // creates the window and runs the message loop to its end
    std::function<void()> StopWatcher;   // closes the open session and makes the last report
};

// Runs every step in order, whichever of them fails: the window still opens without its
// fonts or its watcher, and the watcher still makes its last report after the window failed.
// A failed step is logged, except the last report's, which is given up quietly. Always 0.
int RunSteps(const Steps& steps);

}  // namespace Veridane::Ui::UiApp
