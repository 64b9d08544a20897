#pragma once
// The console agent runs until Ctrl+C in its console or the end of the process.

namespace Veridane::Platform::ConsoleSignals {

// Attaches to the parent's console, when there is one, and blocks until Ctrl+C, Ctrl+Break,
// the console's closing, sign-out or shutdown. Ctrl+C does not end the process.
void WaitForStop();
// Called once the caller has cleaned up: a closing console waits for it before the process ends.
void Stopped();

}  // namespace Veridane::Platform::ConsoleSignals
