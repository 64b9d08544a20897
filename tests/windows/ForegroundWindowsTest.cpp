// The desktop readings through Windows' own functions. Wine's desktop here has no window in
// the foreground and no game controller; the logic above them is tested on the simulated
// platform and the arithmetic in platform_net_tests.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/Foreground.h"

namespace {

using namespace Veridane::Platform;

TEST(ForegroundWindows, IdleTimeIsReadFromTheLastInput) {
    Foreground::IdleReading idle = Foreground::SinceKeyboardOrMouse();
    ASSERT_TRUE(idle.Read);
    LASTINPUTINFO info{sizeof info, 0};
    ASSERT_TRUE(GetLastInputInfo(&info));
    auto expected = static_cast<std::uint32_t>(GetTickCount64()) - info.dwTime;
    EXPECT_LE(idle.Since.count(), static_cast<long long>(expected) + 1000);
    EXPECT_GE(idle.Since.count(), static_cast<long long>(expected) - 1000);
}

TEST(ForegroundWindows, NoControllerGivesNothingConnected) {
    Foreground::Watch watch;
    EXPECT_EQ(watch.ControllerState(), Foreground::ControllerReading{});
    EXPECT_EQ(watch.ControllerState(), Foreground::ControllerReading{});
}

TEST(ForegroundWindows, TheForegroundProgramIsNamedWhenThereIsOne) {
    Foreground::Watch watch;
    std::optional<std::string> name = watch.ProgramName();
    if (!GetForegroundWindow()) {
        EXPECT_EQ(name, std::nullopt);
        return;
    }
    ASSERT_TRUE(name);
    EXPECT_TRUE(name->ends_with(".exe")) << *name;
}

}  // namespace
