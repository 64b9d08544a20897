#pragma once
// Control of the simulated console session, for tests: who is signed in, what process
// creation does, and the processes the product started as the console user.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Veridane::Platform::Simulated::SimulatedSessions {

struct Launch {
    std::string CommandLine;
    std::string WorkingDirectory;
    std::string Desktop;
    std::uint32_t Session = 0;
    // False: the user's environment block could not be built and the service's was passed on.
    bool UserEnvironment = true;
};

// Console session 1 with a signed-in user; creation succeeds; nothing launched.
void Reset();
// None: no session is attached to the console.
void SetConsoleSession(std::optional<std::uint32_t> session);
// Non-zero: the user's token is refused with that error (no one is signed in).
void SetTokenError(std::uint32_t error);
void SetEnvironmentAvailable(bool available);
// Non-zero: process creation fails with that error.
void SetCreationError(std::uint32_t error);
[[nodiscard]] std::vector<Launch> Launches();

}  // namespace Veridane::Platform::Simulated::SimulatedSessions
