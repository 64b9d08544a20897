#include "app/CommandLine.h"

#include <gtest/gtest.h>

namespace Veridane::App {
namespace {

TEST(CommandLine, ChoosesTheModeByTheFirstArgumentWithoutRegardToCase) {
    struct Case {
        std::vector<std::string> args;
        Mode mode;
        bool dryRun, hidden, devAgent;
    };
    const Case cases[] = {
        {{}, Mode::Tray, false, false, false},
        {{"--show"}, Mode::Tray, false, false, false},
        {{"--TRAY"}, Mode::Tray, false, true, false},
        {{"--Service"}, Mode::Service, false, false, false},
        {{"--agent"}, Mode::Agent, false, false, false},
        {{"--agent", "--DRY-run"}, Mode::Agent, true, false, false},
        {{"--agent", "--dev-agent"}, Mode::Agent, false, false, false},
        {{"--dry-run"}, Mode::Tray, false, false, false},
        {{"--dry-run", "--agent"}, Mode::Tray, false, false, false},
        {{"--tray", "--Dev-Agent"}, Mode::Tray, false, true, true},
        {{"--dev-agent"}, Mode::Tray, false, false, true},
        {{"--close-ui"}, Mode::CloseUi, false, false, false},
        {{"--uninstall"}, Mode::Uninstall, false, false, false},
        {{"--diagnose"}, Mode::Diagnose, false, false, false},
        {{"--service "}, Mode::Tray, false, false, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (auto& a : c.args) shown += a + " ";
        Launch launch = ChooseLaunch(c.args);
        EXPECT_EQ(launch.Mode, c.mode) << shown;
        EXPECT_EQ(launch.DryRun, c.dryRun) << shown;
        EXPECT_EQ(launch.Hidden, c.hidden) << shown;
        EXPECT_EQ(launch.DevAgent, c.devAgent) << shown;
    }
}

}  // namespace
}  // namespace Veridane::App
