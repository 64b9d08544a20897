// The tray window under Wine, hidden, with no agent to answer: its class, styles and controls,
// the screen it lays out, its size at each DPI, the notification-icon record, the reuse of its
// buttons, and the session changes it passes to the app watcher (against a pipe server that
// gives the watcher its list). Against a pipe server slow over one command: what its close and
// its end do with the replies still coming. Clicks, keys, screenshots and the shell's icon are
// tested end to end with a real agent (tests/e2e/tray_window_e2e.py).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/TestSupport.h"
#include "tests/unit/platform/PipeTestServer.h"
#include "tests/unit/ui/HeldAgent.h"
#include "tests/windows/ui/MessagePump.h"
#include "ui/AppWatcher.h"
#include "ui/windows/Gfx.h"
#include "ui/windows/Icons.h"
#include "ui/windows/MainWindow.h"

namespace Veridane::Ui {
namespace {

std::wstring ClassOf(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

class MainWindowWindows : public testing::Test {
protected:
    static void SetUpTestSuite() { Gfx::Init(); }
    AppWatcher watcher{true};
};

TEST_F(MainWindowWindows, AHiddenStartMakesTheWindowItsCodeBoxAndTheServiceDownScreen) {
    MainWindow window(false, watcher);
    window.Create(false);
    HWND main = window.Handle();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(FindWindowW(L"Veridane.Main", nullptr), main);
    EXPECT_FALSE(IsWindowVisible(main));
    wchar_t title[32] = {};
    GetWindowTextW(main, title, 32);
    EXPECT_STREQ(title, L"Veridane");
    auto style = static_cast<DWORD>(GetWindowLongPtrW(main, GWL_STYLE));
    EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN),
              static_cast<DWORD>(WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN));
    EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0u) << "no resizing and no maximising";
    EXPECT_TRUE(GetWindowLongPtrW(main, GWL_EXSTYLE) & WS_EX_CONTROLPARENT);

    HWND code = GetDlgItem(main, MainWindow::CodeBoxId);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(ClassOf(code), L"Edit");
    auto codeStyle = static_cast<DWORD>(GetWindowLongPtrW(code, GWL_STYLE));
    EXPECT_EQ(codeStyle & 0x40010089u, 0x40010089u);
    EXPECT_EQ(SendMessageW(code, EM_GETLIMITTEXT, 0, 0), 9);
    EXPECT_FALSE(IsWindowVisible(code));

    // The placeholder first, then, with no agent answering, the service-down screen.
    ASSERT_TRUE(window.Model().CurrentView());
    EXPECT_EQ(window.Model().CurrentView()->Subtitle, "Checking this PC…");
    ASSERT_TRUE(PumpUntil([&] { return window.Model().CurrentView()->Title == "Veridane" &&
                                       window.Model().CurrentView()->Pill; }));
    EXPECT_EQ(window.Model().CurrentView()->TrayState, "problem");
    HWND retry = window.ButtonFor(std::string("refresh"));
    ASSERT_NE(retry, nullptr);
    EXPECT_TRUE(GetWindowLongPtrW(retry, GWL_STYLE) & WS_VISIBLE);
    wchar_t caption[32] = {};
    GetWindowTextW(retry, caption, 32);
    EXPECT_STREQ(caption, L"Try again");
    EXPECT_EQ(GetDlgCtrlID(retry), 1000);
}

TEST_F(MainWindowWindows, TheClientAreaIsTheColumnAndNeverShorterThanItsMinimum) {
    MainWindow window(false, watcher);
    window.Create(false);
    auto fits = [&] {
        RECT client{};
        GetClientRect(window.Handle(), &client);
        std::int32_t dpi = static_cast<std::int32_t>(window.Dpi());
        return client.right == Gfx::Scale(440, dpi) &&
               client.bottom == std::max(window.Layout().ContentHeight, Gfx::Scale(300, dpi));
    };
    ASSERT_TRUE(PumpUntil([&] { return window.Layout().ContentHeight > 0; }));
    EXPECT_TRUE(fits());

    // A tall screen grows the window to its content; a short one shrinks it back to the minimum.
    View tall = WindowModel::Placeholder();
    std::vector<Card> cards;
    for (int i = 0; i < 6; ++i) cards.push_back(Card{"Card", {TextLine{"A line of text.", TextStyle::Body}}, false});
    tall.Cards = cards;
    window.Relayout(tall);
    EXPECT_GT(window.Layout().ContentHeight, Gfx::Scale(300, window.Dpi()));
    EXPECT_TRUE(fits());
    window.Relayout(WindowModel::Placeholder());
    EXPECT_LT(window.Layout().ContentHeight, Gfx::Scale(300, window.Dpi()));
    EXPECT_TRUE(fits());
}

TEST_F(MainWindowWindows, ADpiChangeMovesToTheSuggestedPlaceAndRefitsAtTheNewScale) {
    MainWindow window(false, watcher);
    window.Create(false);
    RECT suggested{200, 150, 900, 700};
    SendMessageW(window.Handle(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    EXPECT_EQ(window.Dpi(), 144u);
    RECT frame{};
    GetWindowRect(window.Handle(), &frame);
    EXPECT_EQ(frame.left, 200);
    EXPECT_EQ(frame.top, 150);
    RECT client{};
    GetClientRect(window.Handle(), &client);
    EXPECT_EQ(client.right, 660);
    EXPECT_GE(client.bottom, 450);
    EXPECT_EQ(window.Layout().Mark, (Rect{30, 33, 99, 102})) << "laid out again at 144 DPI";
}

TEST_F(MainWindowWindows, ButtonsAreReusedAcrossScreensAndHiddenWhenUnused) {
    MainWindow window(false, watcher);
    window.Create(false);
    View first = WindowModel::Placeholder();
    first.Cards = {Card{std::nullopt,
                        {ButtonsLine{{ButtonSpec{"check", "Check again", ButtonKind::Secondary},
                                      ButtonSpec{"trust", "Ask to trust this network", ButtonKind::Primary}}}},
                        false}};
    window.Relayout(first);
    HWND check = window.ButtonFor(std::string("check"));
    HWND trust = window.ButtonFor(std::string("trust"));
    ASSERT_NE(check, nullptr);
    ASSERT_NE(trust, nullptr);
    EXPECT_TRUE(GetWindowLongPtrW(trust, GWL_STYLE) & WS_VISIBLE);

    View second = WindowModel::Placeholder();
    second.Cards = {Card{std::nullopt, {ButtonsLine{{ButtonSpec{"check", "Check now", ButtonKind::Quiet}}}}, false}};
    window.Relayout(second);
    EXPECT_EQ(window.ButtonFor(std::string("check")), check) << "the same control";
    wchar_t caption[32] = {};
    GetWindowTextW(check, caption, 32);
    EXPECT_STREQ(caption, L"Check now");
    EXPECT_FALSE(GetWindowLongPtrW(trust, GWL_STYLE) & WS_VISIBLE);
    EXPECT_TRUE(GetWindowLongPtrW(check, GWL_STYLE) & WS_VISIBLE);

    View entry = WindowModel::Placeholder();
    entry.Cards = {Card{std::nullopt, {CodeEntryLine{}}, false}};
    window.Relayout(entry);
    EXPECT_TRUE(GetWindowLongPtrW(GetDlgItem(window.Handle(), MainWindow::CodeBoxId), GWL_STYLE) & WS_VISIBLE);
    EXPECT_FALSE(GetWindowLongPtrW(check, GWL_STYLE) & WS_VISIBLE);
    window.Relayout(second);
    EXPECT_FALSE(GetWindowLongPtrW(GetDlgItem(window.Handle(), MainWindow::CodeBoxId), GWL_STYLE) & WS_VISIBLE);
}

TEST_F(MainWindowWindows, TheIconRecordCarriesTheStateTheTooltipCutAndVersion4) {
    MainWindow window(false, watcher);
    window.Create(false);
    View view = WindowModel::Placeholder();
    view.TrayState = "attention";
    view.Tooltip = "Veridane: " + std::string(190, 'x');
    window.UpdateTray(view);
    auto data = window.TrayData(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    EXPECT_EQ(data.cbSize, 976u);
    EXPECT_EQ(data.hWnd, window.Handle());
    EXPECT_EQ(data.uID, 1u);
    EXPECT_EQ(data.uFlags, 0x87u);
    EXPECT_EQ(data.uCallbackMessage, static_cast<UINT>(WM_APP + 2));
    EXPECT_EQ(data.uVersion, 4u);
    EXPECT_EQ(std::wstring(data.szTip).size(), 127u);
    EXPECT_EQ(std::wstring(data.szTip).substr(0, 11), L"Veridane: x");
    ASSERT_NE(data.hIcon, nullptr);
    EXPECT_EQ(data.hIcon, Icons::Load(L"tray-attention.ico", GetSystemMetricsForDpi(SM_CXSMICON, window.Dpi())));

    // A tooltip cut inside a surrogate pair drops the whole character.
    view.Tooltip = std::string(126, 'a') + "\xF0\x9F\x98\x80" + "tail";
    window.UpdateTray(view);
    EXPECT_EQ(std::wstring(window.TrayData(0).szTip), std::wstring(126, L'a'));
    view.Tooltip = "";
    view.TrayState = "";
    window.UpdateTray(view);
    data = window.TrayData(0);
    EXPECT_STREQ(data.szTip, L"Veridane");
    EXPECT_EQ(data.hIcon, Icons::Load(L"tray-off.ico", GetSystemMetricsForDpi(SM_CXSMICON, window.Dpi())));
}

TEST_F(MainWindowWindows, CloseHidesAndASecondStartShows) {
    MainWindow window(false, watcher);
    window.Create(true);
    HWND main = window.Handle();
    EXPECT_TRUE(IsWindowVisible(main));
    SendMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(main));
    EXPECT_FALSE(IsWindowVisible(main));
    PostMessageW(main, WM_APP + 1, 0, 0);
    EXPECT_TRUE(PumpUntil([&] { return IsWindowVisible(main) != FALSE; }));
    SendMessageW(main, WM_COMMAND, IDCANCEL, 0);
    EXPECT_FALSE(IsWindowVisible(main)) << "Escape hides";
}

TEST_F(MainWindowWindows, LongAndHostileTextsAtAHighDpiStayInsideTheColumn) {
    MainWindow window(false, watcher);
    window.Create(true);
    RECT suggested{0, 0, 2400, 3000};
    SendMessageW(window.Handle(), WM_DPICHANGED, MAKEWPARAM(480, 480), reinterpret_cast<LPARAM>(&suggested));
    View view = WindowModel::Placeholder();
    std::string longName(10000, 'W');
    view.Title = longName;
    view.Subtitle = std::string(3000, 'x') + " \xE2\x80\xAE" + "reversed" + std::string(5000, ' ') + "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";
    view.Pill = Pill{std::string(500, 'P'), Tone::Warn};
    view.Banner = Banner{longName, Tone::Danger};
    view.Cards = {Card{longName, {TextLine{longName, TextStyle::Body}, CodeLine{longName},
                                  ButtonsLine{{ButtonSpec{"check", longName, ButtonKind::Primary}}}},
                       true}};
    view.FooterText = longName;
    window.Relayout(view);
    RedrawWindow(window.Handle(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    const LayoutResult& layout = window.Layout();
    std::int32_t width = Gfx::Scale(440, 480);
    for (const TextEntry& text : layout.Texts) {
        EXPECT_GE(text.Bounds.Left, 0);
        EXPECT_LE(text.Bounds.Right, width) << "text runs past the column";
    }
    // Windows keeps a window within what the screen can show; the layout still fills the column.
    EXPECT_GT(layout.ContentHeight, Gfx::Scale(300, 480));
    EXPECT_EQ(layout.Header.Right, width);
    EXPECT_TRUE(IsWindow(window.Handle())) << "the window survives drawing it";
}

TEST_F(MainWindowWindows, SessionChangesReachTheWatcherAndTheSessionsEndStopsIt) {
    Testing::PipeTestServer agent([](const std::string& line) -> std::optional<std::string> {
        if (line.find("\"command\":\"apps\"") != std::string::npos)
            return std::string(R"({"ok":true,"apps":{"enabled":true,"identifiers":["notepad.exe"]}})");
        return std::nullopt;
    });
    AppWatcher watching(false);
    watching.Report(Base::Deadline::After(std::chrono::seconds(10)));
    ASSERT_TRUE(watching.Watching());
    MainWindow window(true, watching);
    window.Create(false);
    auto reports = [&] {
        std::size_t count = 0;
        for (const std::string& line : agent.Lines()) count += line.find("\"command\":\"apps\"") != std::string::npos;
        return count;
    };
    struct Case {
        UINT message;
        WPARAM code;
        bool watchingAfter;
    };
    for (auto [message, code, watchingAfter] : std::initializer_list<Case>{
             {WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, false},
             {WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, true},
             {WM_WTSSESSION_CHANGE, WTS_CONSOLE_DISCONNECT, false},
             {WM_WTSSESSION_CHANGE, WTS_CONSOLE_CONNECT, true},
             {WM_ENDSESSION, FALSE, true},  // another program refused: the session goes on
             {WM_ENDSESSION, TRUE, false}}) {
        SendMessageW(window.Handle(), message, code, 0);
        EXPECT_EQ(watching.Watching(), watchingAfter) << std::hex << message << " " << code;
    }
    // The end of the session made the last report.
    EXPECT_TRUE(PumpUntil([&] { return reports() == 2; }, std::chrono::seconds(10))) << reports();
}

// What became of the callback of a command the test sent: whether it ran, and where its last
// copy went (with the reply it was kept for, or with the call that dropped it).
struct Outcome {
    bool Ran = false;
    std::atomic<bool> Gone = false;
    DWORD GoneOn = 0;
    // Whether the window still held its handle as the last copy went.
    bool HandleHeld = false;
};

// A callback that records into `outcome`; `window`, when given, is asked for its handle as the
// last copy goes.
WindowModel::ReplyCallback Tracked(Outcome& outcome, const MainWindow* window) {
    struct LastCopy {
        LastCopy(Outcome* into, const MainWindow* window) : Into(into), Window(window) {}
        LastCopy(const LastCopy&) = delete;
        LastCopy& operator=(const LastCopy&) = delete;
        ~LastCopy() {
            Into->GoneOn = GetCurrentThreadId();
            Into->HandleHeld = Window && Window->Handle() != nullptr;
            Into->Gone = true;
        }
        Outcome* Into;
        const MainWindow* Window;
    };
    auto copy = std::make_shared<LastCopy>(&outcome, window);
    return [copy](const WindowModel::Reply&) { copy->Into->Ran = true; };
}

// Takes the window's next wake-up (WindowHost::Wake) out of its queue unread, once a reply has
// landed: the reply stays queued in the model, as it is when the window ends before its turn.
bool TakeWake(HWND window) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    MSG message;
    while (!PeekMessageW(&message, window, MainWindow::QueueMessage, MainWindow::QueueMessage, PM_REMOVE)) {
        if (std::chrono::steady_clock::now() > end) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_POSTMESSAGE);
    }
    return true;
}

// A reply that landed and waits for its turn, and a command the agent is slow over, as the
// window goes the ways it goes: closed (the title bar, Alt+F4), which only hides it; destroyed
// by the menu's quit entry; destroyed with the object at the tray's end. A window that goes
// shuts its model before it lets go of its handle, which the replies landing on the client's
// workers use to wake it, and waits for no reply still on its way.
TEST_F(MainWindowWindows, ItsEndDropsItsRepliesBeforeItsHandleGoesAndWaitsForNone) {
    enum class End { Close, Quit, Object };
    struct Case {
        const char* what;
        End end;
    };
    for (auto [what, end] :
         {Case{"closed", End::Close}, Case{"quit", End::Quit}, Case{"its object's end", End::Object}}) {
        SCOPED_TRACE(what);
        Testing::HeldAgent agent("link.code");
        std::optional<MainWindow> window(std::in_place, true, watcher);
        window->Create(false);
        const MainWindow* self = &*window;
        HWND main = self->Handle();
        ASSERT_NE(main, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return !self->Model().StatusInFlight(); })) << "the first poll";
        // The model sends what the window's buttons ask for; the test's commands carry callbacks
        // of its own.
        auto& model = const_cast<WindowModel&>(self->Model());
        Outcome late, landed;
        model.Command("link.code", Tracked(late, nullptr));
        ASSERT_TRUE(agent.WaitRead(R"({"command":"link.code"})"));
        model.Command("check", Tracked(landed, self));
        ASSERT_TRUE(TakeWake(main)) << "the check's reply landed";

        switch (end) {
        case End::Close: SendMessageW(main, WM_CLOSE, 0, 0); break;
        case End::Quit: DestroyWindow(main); break;
        case End::Object: window.reset(); break;
        }

        if (end == End::Close) {
            EXPECT_TRUE(IsWindow(main));
            EXPECT_FALSE(IsWindowVisible(main));
            EXPECT_FALSE(landed.Gone) << "closing dropped a reply";
            agent.Release();
            // The late reply wakes the window, which runs both.
            EXPECT_TRUE(PumpUntil([&] { return landed.Ran && late.Ran; }));
            continue;
        }
        EXPECT_FALSE(IsWindow(main));
        EXPECT_FALSE(late.Gone) << "the end waited for the reply still on its way";
        ASSERT_TRUE(landed.Gone) << "the queued reply outlived the window";
        EXPECT_EQ(landed.GoneOn, GetCurrentThreadId()) << "dropped by the end itself";
        EXPECT_TRUE(landed.HandleHeld) << "the window let go of its handle before its model shut replies out";
        EXPECT_FALSE(landed.Ran);
        agent.Release();
        EXPECT_TRUE(Testing::Eventually([&] { return late.Gone.load(); }))
            << "the late reply was kept for a window that is gone";
        EXPECT_NE(late.GoneOn, GetCurrentThreadId()) << "dropped where it landed";
        EXPECT_FALSE(late.Ran);
    }
}

}  // namespace
}  // namespace Veridane::Ui
