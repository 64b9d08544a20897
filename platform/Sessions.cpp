/*
 * Starts this program in the console user's session and closes its other copies.
 * LaunchInConsoleSession builds a quoted command line from the running image's path and passes the
 * launch to SessionLaunch. It then turns each outcome into a result and at most one log line.
 * CloseTrayApps ends each process found under the program's name, sparing itself and the service.
 */
#include "platform/Sessions.h"

#include <chrono>
#include <optional>
#include <string>

#include "base/Sync.h"
#include "core/Log.h"
#include "os/Files.h"
#include "platform/Processes.h"
#include "platform/ServiceHost.h"
#include "platform/SessionLaunch.h"

namespace Veridane::Platform::Sessions {

namespace {

constexpr std::uint32_t FileNotFound = 2;
constexpr auto CloseWait = std::chrono::milliseconds(3000);

}  // namespace

bool LaunchInConsoleSession(std::string_view arguments, bool quiet) {
    std::optional<std::string> program = Processes::CurrentImagePath();
    // With no image path the outcome stays a refusal with error 2, so the warning below still
    // names an error code.
    SessionLaunch::Outcome outcome{SessionLaunch::Step::Refused, FileNotFound};
    if (program) {
        // The path is quoted so a folder with spaces stays one argument; the arguments follow
        // unchanged.
        std::string commandLine = "\"" + *program + "\" " + std::string(arguments);
        outcome = SessionLaunch::StartAsConsoleUser(commandLine, Os::Files::Parent(*program));
    }
    switch (outcome.Result) {
    case SessionLaunch::Step::NoConsole:
        return false;
    case SessionLaunch::Step::NoUser:
        if (!quiet) {
            Core::Log::Write("info", "No one is signed in on the console (error " + std::to_string(outcome.Error) +
                                         "); the tray app starts at next sign-in.");
        }
        return false;
    case SessionLaunch::Step::Refused:
        Core::Log::Warn("Could not open the tray app (error " + std::to_string(outcome.Error) + ")");
        return false;
    case SessionLaunch::Step::Started:
        return true;
    }
    // Reached only for a Step value outside the enum.
    return false;
}

void CloseTrayApps() {
    std::uint32_t self = Processes::CurrentId();
    // Spared only while it reports running: a starting or stopping service is closed too.
    std::uint32_t service = ServiceHost::ProcessId();
    for (const Process& process : Processes::FindByName(Processes::ProgramName)) {
        if (process.Id() == self || process.Id() == service) continue;
        // A refused termination is logged and the loop moves on without waiting; a terminated
        // process gets up to 3 s to exit, and that wait's outcome is not checked.
        if (std::optional<std::string> refusal = process.Terminate()) {
            Core::Log::Warn("Could not close tray app " + std::to_string(process.Id()) + ": " + *refusal);
            continue;
        }
        (void)process.Wait(Base::Deadline::After(CloseWait));
    }
}

}  // namespace Veridane::Platform::Sessions
