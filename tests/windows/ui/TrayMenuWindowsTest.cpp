// The notification icon under Wine. Its menu, against a pipe server that answers every status
// request with one state: its entries, which of them is grayed for that state, and the check
// it sends when it is chosen. Its clicks, posted in the order a shell sends them: with version 4
// of the icon's messages (Wine's own shell) and with a shell that refuses it.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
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

// What the open menus showed, read from inside their own loop by a thread timer: the first
// menu's entries and place, and the most menus open at once. Every menu found is closed, unless
// the check is to be chosen in it.
struct MenuReading {
    std::vector<MenuEntry> Entries;
    RECT Place{};
    std::size_t MostOpen = 0;
};
MenuReading seen;
bool chooseCheck = false;

void CALLBACK ReadOpenMenus(HWND, UINT, UINT_PTR, DWORD) {
    std::vector<HWND> open;
    for (HWND w = FindWindowExW(nullptr, nullptr, L"#32768", nullptr); w; w = FindWindowExW(nullptr, w, L"#32768", nullptr))
        if (IsWindowVisible(w)) open.push_back(w);
    if (open.empty()) return;
    seen.MostOpen = std::max(seen.MostOpen, open.size());
    HWND popup = open.front();
    if (seen.Entries.empty()) {
        GetWindowRect(popup, &seen.Place);
        auto menu = reinterpret_cast<HMENU>(SendMessageW(popup, 0x01E1, 0, 0));  // MN_GETHMENU
        for (int i = 0; menu && i < GetMenuItemCount(menu); ++i) {
            wchar_t text[64] = {};
            GetMenuStringW(menu, static_cast<UINT>(i), text, 64, MF_BYPOSITION);
            UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
            seen.Entries.push_back({text, (state & MF_GRAYED) != 0, (state & MF_SEPARATOR) != 0});
        }
    }
    if (!chooseCheck) {
        EndMenu();
        return;
    }
    chooseCheck = false;
    // The second entry, chosen by keyboard as a user would.
    for (WPARAM key : {WPARAM{VK_DOWN}, WPARAM{VK_DOWN}, WPARAM{VK_RETURN}}) {
        PostMessageW(popup, WM_KEYDOWN, key, 0);
        PostMessageW(popup, WM_KEYUP, key, 0xC0000000);
    }
}

// Posts the icon's events to the window as a shell does, one click's worth in order, and runs
// them with the menu reader watching.
void Deliver(HWND main, std::initializer_list<UINT> events, WPARAM where) {
    seen = {};
    UINT_PTR timer = SetTimer(nullptr, 0, 100, ReadOpenMenus);
    ASSERT_NE(timer, 0u);
    for (UINT event : events) PostMessageW(main, MainWindow::TrayMessage, where, event);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    KillTimer(nullptr, timer);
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

        chooseCheck = !checkGrayed;
        // The shell's version-4 right click: the event in the low word, the point in wParam.
        Deliver(window.Handle(), {WM_CONTEXTMENU}, MAKEWPARAM(100, 100));

        const std::vector<MenuEntry>& entries = seen.Entries;
        ASSERT_EQ(entries.size(), 5u);
        EXPECT_EQ(entries[0].Text, L"Open Veridane");
        EXPECT_FALSE(entries[0].Grayed);
        EXPECT_EQ(entries[1].Text, L"Check this PC now");
        EXPECT_EQ(entries[1].Grayed, checkGrayed);
        EXPECT_EQ(entries[2].Text, L"Open dashboard");
        EXPECT_TRUE(entries[3].Separator);
        EXPECT_EQ(entries[4].Text, L"Quit (monitoring keeps running)");
        EXPECT_FALSE(entries[4].Grayed);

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

// A shell that knows only the first version of the icon's messages: it takes icons and refuses
// NIM_SETVERSION. Topmost, it is the window of its class that Shell_NotifyIconW finds first.
class OldShell {
public:
    OldShell() {
        WNDCLASSW shellClass{};
        shellClass.lpfnWndProc = Proc;
        shellClass.hInstance = GetModuleHandleW(nullptr);
        shellClass.lpszClassName = L"Shell_TrayWnd";
        RegisterClassW(&shellClass);
        window_ = CreateWindowExW(WS_EX_TOPMOST, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  shellClass.hInstance, nullptr);
    }
    ~OldShell() { DestroyWindow(window_); }
    OldShell(const OldShell&) = delete;
    OldShell& operator=(const OldShell&) = delete;
    bool Found() const { return window_ && FindWindowW(L"Shell_TrayWnd", nullptr) == window_; }

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message != WM_COPYDATA) return DefWindowProcW(window, message, wParam, lParam);
        // Wine's shell32 names the operation in dwData; Windows sends 1 and a record that starts
        // with a signature and the operation.
        const auto& copy = *reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        const auto* words = static_cast<const DWORD*>(copy.lpData);
        DWORD operation = static_cast<DWORD>(copy.dwData);
        if (operation == 1 && copy.cbData >= 8 && words[0] == 0x34753423) operation = words[1];
        return operation == NIM_SETVERSION ? FALSE : TRUE;
    }

    HWND window_ = nullptr;
};

class TrayClicksWindows : public testing::Test {
protected:
    static void SetUpTestSuite() { Gfx::Init(); }
    static bool Shown(HWND window) { return IsWindowVisible(window) && !IsIconic(window); }
    AppWatcher watcher{false};
};

TEST_F(TrayClicksWindows, WithVersion4OnlyTheShellsSelectionAndContextMenuAct) {
    MainWindow window(true, watcher);
    window.Create(false);
    HWND main = window.Handle();
    ASSERT_TRUE(window.TrayAdded());
    ASSERT_TRUE(window.TrayVersion4()) << "Wine's shell takes version 4";
    const WPARAM point = MAKEWPARAM(200, 300);

    struct Case {
        const char* what;
        std::initializer_list<UINT> events;
        bool shownAfter;
        std::size_t menus;
    };
    for (const Case& c : {
             Case{"a left click shows", {WM_LBUTTONUP, NIN_SELECT}, true, 0},
             Case{"a second one hides", {WM_LBUTTONUP, NIN_SELECT}, false, 0},
             Case{"Enter on the icon shows", {NIN_KEYSELECT}, true, 0},
             Case{"and hides", {NIN_KEYSELECT}, false, 0},
             Case{"a button-up alone is the first half of a click", {WM_LBUTTONUP}, false, 0},
             Case{"a right click opens one menu", {WM_RBUTTONUP, WM_CONTEXTMENU}, false, 1},
             Case{"a right button-up alone opens none", {WM_RBUTTONUP}, false, 0},
         }) {
        Deliver(main, c.events, point);
        EXPECT_EQ(Shown(main), c.shownAfter) << c.what;
        EXPECT_EQ(seen.MostOpen, c.menus) << c.what;
        if (c.menus) {
            // Bottom-aligned at the point the shell gave.
            EXPECT_EQ(seen.Place.left, 200) << c.what;
            EXPECT_EQ(seen.Place.bottom, 300) << c.what;
        }
    }
}

TEST_F(TrayClicksWindows, WithoutVersion4TheButtonUpsActAtTheCursor) {
    OldShell shell;
    ASSERT_TRUE(shell.Found());
    MainWindow window(true, watcher);
    window.Create(false);
    HWND main = window.Handle();
    ASSERT_TRUE(window.TrayAdded());
    ASSERT_FALSE(window.TrayVersion4());
    ASSERT_TRUE(SetCursorPos(250, 350));
    // Such a shell puts the icon's id where version 4 puts the point.
    const WPARAM id = 1;

    struct Case {
        const char* what;
        UINT event;
        bool shownAfter;
        std::size_t menus;
    };
    for (const Case& c : {
             Case{"a left click shows", WM_LBUTTONUP, true, 0},
             Case{"a selection this shell never sends does nothing", NIN_SELECT, true, 0},
             Case{"a second click hides", WM_LBUTTONUP, false, 0},
             Case{"a keyboard selection it never sends does nothing", NIN_KEYSELECT, false, 0},
             Case{"a right click opens one menu", WM_RBUTTONUP, false, 1},
             Case{"a context menu it never sends opens none", WM_CONTEXTMENU, false, 0},
         }) {
        Deliver(main, {c.event}, id);
        EXPECT_EQ(Shown(main), c.shownAfter) << c.what;
        EXPECT_EQ(seen.MostOpen, c.menus) << c.what;
        if (c.menus) {
            EXPECT_EQ(seen.Place.left, 250) << c.what;
            EXPECT_EQ(seen.Place.bottom, 350) << c.what;
        }
    }
}

}  // namespace
}  // namespace Veridane::Ui
