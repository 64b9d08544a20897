#include "app/Program.h"

#include "agent/Diagnostics.h"
#include "agent/MonitorAgent.h"
#include "agent/Uninstall.h"
#include "app/CommandLine.h"
#include "core/Log.h"
#include "platform/ConsoleSignals.h"
#include "platform/Processes.h"
#include "platform/ServiceHost.h"
#include "platform/Sessions.h"
#include "ui/UiApp.h"

namespace Veridane::App {

namespace {

using App::Mode;
namespace Log = Core::Log;

void OpenLog(Mode mode) {
    try {
        if (mode == Mode::Tray) Log::Init(App::TrayLogPath());
        else if (mode != Mode::Diagnose) Log::Init(App::AgentLogPath());
    } catch (...) {
        // Without a folder to log to, the mode still runs; its lines are dropped.
    }
}

}  // namespace

int Program::Main(const std::vector<std::string>& arguments) {
    App::Launch launch = App::ChooseLaunch(arguments);
    OpenLog(launch.Mode);
    switch (launch.Mode) {
        case Mode::Service:
            return Platform::ServiceHost::Run([] { return std::make_unique<Agent::MonitorAgent>(false); });
        case Mode::Agent: return RunForeground(launch.DryRun);
        case Mode::CloseUi:
            Platform::Sessions::CloseTrayApps();
            return 0;
        case Mode::Uninstall: return Agent::Uninstall::Run();
        case Mode::Diagnose: return Agent::Diagnostics::Run();
        case Mode::Tray: return Ui::UiApp::Run(launch.Hidden, launch.DevAgent);
    }
    return 1;
}

int Program::RunForeground(bool dryRun) {
    Agent::MonitorAgent agent(dryRun);
    agent.Start();
    Platform::ConsoleSignals::WaitForStop();
    agent.Stop();
    Platform::ConsoleSignals::Stopped();
    // As the service does: a thread of the agent's still in a call that cannot be cancelled does
    // not hold the process.
    Platform::Processes::EndThisProcess(0);
}

}  // namespace Veridane::App
