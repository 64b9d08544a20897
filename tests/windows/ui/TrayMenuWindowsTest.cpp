// The notification icon's menu under Wine, against a pipe server that answers every status
// request with one state: its entries, which of them is grayed for that state, and the check
// it sends when it is chosen.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/unit/platform/PipeTestServer.h"
#include "tests/windows/ui/MessagePump.h"
#include "ui/AppWatcher.h"
#include "ui/windows/Gfx.h"
#include "ui/windows/MainWindow.h"

namespace Veridane::Ui {
namespace {

struct MenuEntry {
    std::wstring Text;
    bool Grayed;
    bool Separator;
};

// What the open menu showed, read from inside its own loop, and whether to choose the check.
std::vector<MenuEntry> seen;
bool chooseCheck = false;

void CALLBACK ReadOpenMenu(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND popup = FindWindowW(L"#32768", nullptr);
    if (!popup || !IsWindowVisible(popup)) return;
    KillTimer(nullptr, timer);
    auto menu = reinterpret_cast<HMENU>(SendMessageW(popup, 0x01E1, 0, 0));  // MN_GETHMENU
    for (int i = 0; menu && i < GetMenuItemCount(menu); ++i) {
        wchar_t text[64] = {};
        GetMenuStringW(menu, static_cast<UINT>(i), text, 64, MF_BYPOSITION);
        UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
        seen.push_back({text, (state & MF_GRAYED) != 0, (state & MF_SEPARATOR) != 0});
    }
    if (!chooseCheck) {
        EndMenu();
        return;
    }
    // The second entry, chosen by keyboard as a user would.
    for (WPARAM key : {WPARAM{VK_DOWN}, WPARAM{VK_DOWN}, WPARAM{VK_RETURN}}) {
        PostMessageW(popup, WM_KEYDOWN, key, 0);
        PostMessageW(popup, WM_KEYUP, key, 0xC0000000);
    }
}

std::string StatusReply(const std::string& state) {
    return R"({"ok":true,"status":{"state":")" + state +
           R"(","protection":"verified","verifiedAt":"2026-03-02T10:00:00+00:00","version":"1.0.1",)"
           R"("baseUrl":"https://api.veridane.example","deviceName":"Menu PC"}})";
}

TEST(TrayMenuWindows, TheCheckIsOfferedOnlyWhileMonitoringIsOnAndSendsItsCommand) {
    Gfx::Init();
    struct Case {
        const char* state;  // none: no agent answers
        bool checkGrayed;
    };
    for (auto [state, checkGrayed] :
         {Case{"on", false}, Case{"off", true}, Case{"unlinked", true}, Case{nullptr, true}}) {
        SCOPED_TRACE(state ? state : "no agent");
        std::string reply = StatusReply(state ? state : "");
        std::optional<Testing::PipeTestServer> agent;
        if (state)
            agent.emplace([&](const std::string& line) -> std::optional<std::string> {
                if (line.find("\"command\":\"status\"") != std::string::npos) return reply;
                return Testing::EchoCommand(line);
            });
        AppWatcher watcher(false);
        MainWindow window(true, watcher);
        window.Create(false);
        ASSERT_NE(window.Handle(), nullptr);
        if (state)
            ASSERT_TRUE(PumpUntil([&] { return window.Model().Status() && window.Model().Status()->State == state; }));
        else  // the first poll failed: the service-down screen, and no status yet
            ASSERT_TRUE(PumpUntil([&] { return window.Model().CurrentView()->Pill && !window.Model().StatusInFlight(); }));

        seen.clear();
        chooseCheck = !checkGrayed;
        UINT_PTR timer = SetTimer(nullptr, 0, 100, ReadOpenMenu);
        ASSERT_NE(timer, 0u);
        // The shell's version-4 right click: the event in the low word, the point in wParam.
        SendMessageW(window.Handle(), MainWindow::TrayMessage, MAKEWPARAM(100, 100), WM_CONTEXTMENU);
        KillTimer(nullptr, timer);

        ASSERT_EQ(seen.size(), 5u);
        EXPECT_EQ(seen[0].Text, L"Open Veridane");
        EXPECT_FALSE(seen[0].Grayed);
        EXPECT_EQ(seen[1].Text, L"Check this PC now");
        EXPECT_EQ(seen[1].Grayed, checkGrayed);
        EXPECT_EQ(seen[2].Text, L"Open dashboard");
        EXPECT_TRUE(seen[3].Separator);
        EXPECT_EQ(seen[4].Text, L"Quit (monitoring keeps running)");
        EXPECT_FALSE(seen[4].Grayed);

        auto checks = [&] {
            int count = 0;
            for (const std::string& line : agent ? agent->Lines() : std::vector<std::string>{})
                count += line.find("\"command\":\"check\"") != std::string::npos;
            return count;
        };
        if (!checkGrayed) EXPECT_TRUE(PumpUntil([&] { return checks() == 1; }, std::chrono::seconds(10)));
        else EXPECT_EQ(checks(), 0) << "a closed menu sent a command";
    }
}

}  // namespace
}  // namespace Veridane::Ui
