#pragma once
// The tray role of the program: one tray per user session. A second start hands over to the
// running one, which shows its window unless the second start was hidden ("--tray").

namespace Veridane::Ui::UiApp {

// tray: start hidden in the notification area; devAgent: talk to a pipe server that is not the
// running service (a console agent). Runs the user-interface thread until the window is
// destroyed; always 0.
int Run(bool tray, bool devAgent);

}  // namespace Veridane::Ui::UiApp
