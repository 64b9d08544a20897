#pragma once
// The agent, a LocalSystem service in session 0, starts the tray in the session of the user
// signed in at the console; the maintenance modes close every tray.
#include <string_view>

namespace Veridane::Platform::Sessions {

// Starts this program with the arguments in the console session, as its user, on
// "winsta0\default", with that user's environment and the program's folder as working
// directory. True when the process was created. Quiet silences only the line for a console
// where no one is signed in.
[[nodiscard]] bool LaunchInConsoleSession(std::string_view arguments, bool quiet);

// Ends every process of this program except this one and the running service's, waiting up
// to 3 s for each.
void CloseTrayApps();

}  // namespace Veridane::Platform::Sessions
