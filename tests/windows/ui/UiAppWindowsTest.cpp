// The tray's start when this session's tray already runs: the mutex is held by this test, so
// UiApp::Run only hands over and returns. The hand-over between two processes is tested end to
// end (tests/e2e/tray_e2e.py).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "ui/AppWatcher.h"
#include "ui/UiApp.h"
#include "ui/windows/Gfx.h"
#include "ui/windows/MainWindow.h"

namespace Veridane::Ui {
namespace {

// Runs the thread's messages for a while, so that anything posted has arrived.
void Pump(std::chrono::milliseconds period) {
    auto end = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < end) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

class UiAppWindows : public testing::Test {
protected:
    static void SetUpTestSuite() { Gfx::Init(); }
    UiAppWindows() : running_(CreateMutexW(nullptr, FALSE, L"Local\\Veridane.App")) {}
    ~UiAppWindows() override { CloseHandle(running_); }

    HANDLE running_;
};

TEST_F(UiAppWindows, ATrayStillStartingHasNoWindowAndTheSecondStartJustEnds) {
    ASSERT_NE(running_, nullptr);
    ASSERT_EQ(FindWindowW(L"Veridane.Main", nullptr), nullptr);
    EXPECT_EQ(UiApp::Run(false, false), 0);
    EXPECT_EQ(UiApp::Run(true, true), 0);
    EXPECT_EQ(FindWindowW(L"Veridane.Main", nullptr), nullptr);
}

TEST_F(UiAppWindows, AHiddenSecondStartLeavesTheWindowAndAPlainOneShowsIt) {
    AppWatcher watcher(true);
    MainWindow window(false, watcher);
    window.Create(false);
    ASSERT_NE(window.Handle(), nullptr);

    EXPECT_EQ(UiApp::Run(true, false), 0);
    Pump(std::chrono::milliseconds(500));
    EXPECT_FALSE(IsWindowVisible(window.Handle()));

    EXPECT_EQ(UiApp::Run(false, false), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!IsWindowVisible(window.Handle()) && std::chrono::steady_clock::now() < end)
        Pump(std::chrono::milliseconds(50));
    EXPECT_TRUE(IsWindowVisible(window.Handle()));
}

}  // namespace
}  // namespace Veridane::Ui
