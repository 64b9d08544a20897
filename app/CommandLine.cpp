/*
 * Maps the argument list to a Launch and builds the two log paths the modes write to.
 */
#include "app/CommandLine.h"

#include <algorithm>

#include "base/Utf8.h"
#include "core/ConfigStore.h"
#include "os/Files.h"

namespace Veridane::App {

namespace Files = Os::Files;

Launch ChooseLaunch(const std::vector<std::string>& arguments) {
    // Only the first argument picks the mode, compared after ASCII lower-casing; no arguments give
    // an empty string and so the tray.
    std::string first = arguments.empty() ? std::string() : Base::Utf8::ToLowerAscii(arguments.front());
    // Matches a flag anywhere, even in first place, ignoring ASCII case: "--Agent --DRY-RUN" gives
    // Agent with DryRun.
    auto present = [&](std::string_view flag) {
        return std::any_of(arguments.begin(), arguments.end(),
                           [&](const std::string& a) { return Base::Utf8::EqualsIgnoreCaseAscii(a, flag); });
    };
    Launch launch;
    if (first == "--service") {
        launch.Mode = Mode::Service;
    } else if (first == "--agent") {
        launch.Mode = Mode::Agent;
        launch.DryRun = present("--dry-run");
    } else if (first == "--close-ui") {
        launch.Mode = Mode::CloseUi;
    } else if (first == "--uninstall") {
        launch.Mode = Mode::Uninstall;
    } else if (first == "--diagnose") {
        launch.Mode = Mode::Diagnose;
    } else {
        // Any first argument not matched above, or none at all, gives the tray; "--tray" only
        // hides it.
        launch.Mode = Mode::Tray;
        launch.Hidden = first == "--tray";
        launch.DevAgent = present("--dev-agent");
    }
    return launch;
}

std::string AgentLogPath() { return Files::Join(Files::Join(Core::ConfigStore::Directory(), "logs"), "agent.log"); }

std::string TrayLogPath() {
    return Files::Join(Files::Join(Os::KnownFolders::LocalAppData(), "Veridane"), "app.log");
}

}  // namespace Veridane::App
