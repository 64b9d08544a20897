#pragma once
// Which role the executable plays, chosen by its first argument.
#include <string>
#include <vector>

namespace Veridane::App {

enum class Mode { Service, Agent, CloseUi, Uninstall, Diagnose, Tray };

struct Launch {
    App::Mode Mode = App::Mode::Tray;
    bool DryRun = false;    // "--dry-run" anywhere; counts with "--agent" only
    bool Hidden = false;    // tray started with "--tray"
    bool DevAgent = false;  // "--dev-agent" anywhere; counts in the tray only
};

Launch ChooseLaunch(const std::vector<std::string>& arguments);

// The agent's modes log to the data directory's "logs\agent.log"; "--diagnose" logs nowhere.
std::string AgentLogPath();
// The tray logs to the user's local application-data folder, "Veridane\app.log".
std::string TrayLogPath();

}  // namespace Veridane::App
