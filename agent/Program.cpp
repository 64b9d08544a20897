/*
 * Main picks a launch mode from the arguments and opens the log that mode uses. It then dispatches
 * on the mode, and in this build each branch returns exit code 1 after logging that the mode is
 * not available; the --agent branch does so through RunForeground.
 */
#include "agent/Program.h"

#include "agent/CommandLine.h"
#include "core/Log.h"

namespace Veridane {

namespace {

using Agent::Mode;
namespace Log = Core::Log;

int NotAvailable(std::string_view mode) {
    Log::Error("The " + std::string(mode) + " mode is not available in this build.");
    return 1;
}

void OpenLog(Mode mode) {
    try {
        // The tray writes to its own log path; Diagnose opens no log, and every other mode writes
        // to the agent log.
        if (mode == Mode::Tray) Log::Init(Agent::TrayLogPath());
        else if (mode != Mode::Diagnose) Log::Init(Agent::AgentLogPath());
    } catch (...) {
        // Without a folder to log to, the mode still runs; its lines are dropped.
    }
}

}  // namespace

int Program::Main(const std::vector<std::string>& arguments) {
    Agent::Launch launch = Agent::ChooseLaunch(arguments);
    OpenLog(launch.Mode);
    switch (launch.Mode) {
        case Mode::Service: return NotAvailable("--service");
        case Mode::Agent: return RunForeground(launch.DryRun);
        case Mode::CloseUi: return NotAvailable("--close-ui");
        case Mode::Uninstall: return NotAvailable("--uninstall");
        case Mode::Diagnose: return NotAvailable("--diagnose");
        case Mode::Tray: return NotAvailable("tray");
    }
    // Reached only by a Mode value that no case above names.
    return 1;
}

int Program::RunForeground(bool) { return NotAvailable("--agent"); }

}  // namespace Veridane
