// The order of the first tray's steps and what a failing step leaves of the others.
#include "ui/UiApp.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/unit/platform-net/LogCapture.h"

namespace Veridane::Ui {
namespace {

TEST(UiAppSteps, EveryStepRunsInOrderWhicheverFailsAndTheResultIsZero) {
    struct Case {
        const char* failing;  // the step that throws; none: all succeed
        bool standard;        // a std::exception, or something else
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {nullptr, true, {}},
        {"drawing", true, {"error Starting the drawing failed: runtime_error: no GDI+"}},
        {"drawing", false, {"error Starting the drawing failed"}},
        {"start", true, {"error Starting the app watcher failed: runtime_error: no GDI+"}},
        {"start", false, {"error Starting the app watcher failed"}},
        {"window", true, {"error The tray window failed: runtime_error: no GDI+"}},
        {"window", false, {"error The tray window failed"}},
        // The last report's failure is not reported.
        {"stop", true, {}},
        {"stop", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.failing ? c.failing : "none") + (c.standard ? ", std" : ", other"));
        Testing::LogCapture log;
        std::vector<std::string> ran;
        auto step = [&](const char* name) -> std::function<void()> {
            return [&ran, &c, name] {
                ran.push_back(name);
                if (c.failing && std::string(c.failing) == name) {
                    if (c.standard) throw std::runtime_error("no GDI+");
                    throw 3;
                }
            };
        };
        int code = -1;
        EXPECT_NO_THROW(code = UiApp::RunSteps({step("drawing"), step("start"), step("window"), step("stop")}));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(ran, (std::vector<std::string>{"drawing", "start", "window", "stop"}));
        EXPECT_EQ(log.Lines(), c.logged);
    }
}

}  // namespace
}  // namespace Veridane::Ui
