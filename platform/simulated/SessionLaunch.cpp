/*
 * Simulates starting a program in the console user's session: StartAsConsoleUser reads the Console
 * settings that the SimulatedSessions controls write, and either returns the failure step they
 * program or records the launch. One mutex guards all of it.
 */
#include "platform/SessionLaunch.h"

#include <mutex>

#include "platform/simulated/SimulatedSessions.h"

namespace Veridane::Platform {

namespace {

using Simulated::SimulatedSessions::Launch;

struct Console {
    std::mutex Mutex;
    std::optional<std::uint32_t> Session = 1;
    std::uint32_t TokenError = 0;
    bool EnvironmentAvailable = true;
    std::uint32_t CreationError = 0;
    std::vector<Launch> Launches;
};

Console& Shared() {
    static Console console;
    return console;
}

}  // namespace

namespace SessionLaunch {

// Checks run in order and the first failure wins: with no session and a token error both set, the
// result is NoConsole with code 0.
Outcome StartAsConsoleUser(const std::string& commandLine, const std::string& workingDirectory) {
    Console& c = Shared();
    std::lock_guard lock(c.Mutex);
    if (!c.Session) return {Step::NoConsole, 0};
    if (c.TokenError != 0) return {Step::NoUser, c.TokenError};
    if (c.CreationError != 0) return {Step::Refused, c.CreationError};
    // Recorded only on success, with the console session's id and whether the user's environment
    // was available.
    c.Launches.push_back({commandLine, workingDirectory, Desktop, *c.Session, c.EnvironmentAvailable});
    return {Step::Started, 0};
}

}  // namespace SessionLaunch

namespace Simulated::SimulatedSessions {

// Restores the values the Console fields start with.
void Reset() {
    Console& c = Shared();
    std::lock_guard lock(c.Mutex);
    c.Session = 1;
    c.TokenError = 0;
    c.EnvironmentAvailable = true;
    c.CreationError = 0;
    c.Launches.clear();
}

void SetConsoleSession(std::optional<std::uint32_t> session) {
    std::lock_guard lock(Shared().Mutex);
    Shared().Session = session;
}

void SetTokenError(std::uint32_t error) {
    std::lock_guard lock(Shared().Mutex);
    Shared().TokenError = error;
}

void SetEnvironmentAvailable(bool available) {
    std::lock_guard lock(Shared().Mutex);
    Shared().EnvironmentAvailable = available;
}

void SetCreationError(std::uint32_t error) {
    std::lock_guard lock(Shared().Mutex);
    Shared().CreationError = error;
}

std::vector<Launch> Launches() {
    std::lock_guard lock(Shared().Mutex);
    return Shared().Launches;
}

}  // namespace Simulated::SimulatedSessions

}  // namespace Veridane::Platform
