#pragma once
// The build's own step of Sessions::LaunchInConsoleSession: creating a process as the console
// user. Sessions.cpp does everything around it.
#include <cstdint>
#include <string>

namespace Veridane::Platform::SessionLaunch {

inline constexpr const char* Desktop = "winsta0\\default";

enum class Step {
    NoConsole,  // no session is attached to the console
    NoUser,     // the console user's token was refused: no one is signed in
    Refused,    // creating the process failed
    Started,
};

struct Outcome {
    Step Result = Step::NoConsole;
    std::uint32_t Error = 0;  // the last error, for NoUser and Refused
};

// Creates the process as the console user, in that user's environment when it can be built,
// and lets go of it at once.
[[nodiscard]] Outcome StartAsConsoleUser(const std::string& commandLine, const std::string& workingDirectory);

}  // namespace Veridane::Platform::SessionLaunch
