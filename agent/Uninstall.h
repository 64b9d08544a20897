#pragma once
// "--uninstall": ends the tray apps, tells the group the program was removed, hands over the
// last app sessions, returns the DNS settings the agent changed and deletes the data. It works
// from the stored configuration alone; nothing is retried.
namespace Veridane::Agent::Uninstall {

// The exit code: 0, whatever failed on the way.
int Run();

}  // namespace Veridane::Agent::Uninstall
