/*
 * Runs the tray's one window: it is the WindowHost that WindowModel drives, and it turns Windows
 * messages into model calls. Create registers the class and makes the window. WndProc finds the
 * object through the file-wide current pointer and sends each message to Handle, which catches all
 * exceptions. Buttons are made or relabelled for each action the layout asks for. Clicks, Enter
 * and Escape reach the model as action strings. Worker-thread replies come back through Wake,
 * which posts QueueMessage so that RunQueued runs on this thread. At WM_NCDESTROY, the model is
 * closed before the handles are cleared.
 */
#include "ui/windows/MainWindow.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "core/Log.h"
#include "os/Clock.h"
#include "os/windows/Wide.h"
#include "ui/windows/Gfx.h"
#include "ui/windows/Icons.h"

namespace Veridane::Ui {

namespace {

namespace Native = Ui::Windows::Native;
using Os::Windows::Narrow;
using Os::Windows::Wide;

constexpr DWORD WindowStyle = 0x02CA0000;  // WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX
constexpr DWORD FrameStyle = 0x00CA0000;   // the same without WS_CLIPCHILDREN, for the size
constexpr DWORD WindowExStyle = WS_EX_CONTROLPARENT;
constexpr DWORD EditStyle = 0x40010089;    // WS_CHILD | WS_TABSTOP | ES_UPPERCASE | ES_CENTER | ES_AUTOHSCROLL
constexpr DWORD ButtonStyle = 0x4001000B;  // WS_CHILD | WS_TABSTOP | BS_OWNERDRAW

// The window procedure is called without an object: this is the process's one window.
MainWindow* current = nullptr;

}  // namespace

// current is set here, before Create, because WndProc needs it for the messages sent during
// CreateWindowExW.
MainWindow::MainWindow(bool devAgent, AppWatcher& watcher)
    : watcher_(watcher), model_(devAgent, *this, Os::Clock::UtcNow, Os::Clock::LocalOffsetMinutes) {
    current = this;
}

// DestroyWindow sends WM_NCDESTROY through WndProc while current still points here, so the model
// is closed first. The brush is deleted only after the edit box that paints with it is gone.
MainWindow::~MainWindow() {
    if (window_) Native::DestroyWindow(window_);
    if (whiteBrush_) Native::DeleteObject(whiteBrush_);
    if (current == this) current = nullptr;
}

void MainWindow::Create(bool show) {
    HINSTANCE instance = Native::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WndProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = Icons::Load(L"app.ico", 32);
    windowClass.hIconSm = Icons::Load(L"app.ico", 16);
    windowClass.hCursor = Native::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = ClassName;
    // A class left registered by an earlier window of this process is the same class.
    Native::RegisterClassExW(&windowClass);

    // Zero if registration fails. Handle checks for zero before comparing, so the tray is then
    // never re-added after a shell restart.
    taskbarCreated_ = Native::RegisterWindowMessageW(L"TaskbarCreated");
    whiteBrush_ = Native::CreateSolidBrush(Theme::Surface);
    // The return value is not used: WndProc records window_ at the first message, and OnCreate
    // runs inside this call.
    Native::CreateWindowExW(WindowExStyle, ClassName, L"Veridane", WindowStyle, 0, 0, 100, 100, nullptr, nullptr,
                            instance, nullptr);
    if (window_ && show) ShowApp();
}

LRESULT CALLBACK MainWindow::WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    MainWindow* self = current;
    if (!self) return Native::DefWindowProcW(window, message, wParam, lParam);
    // Recorded at the first message, so that the creation messages can use it.
    if (!self->window_) self->window_ = window;
    // Any other window's messages get default processing.
    if (self->window_ != window) return Native::DefWindowProcW(window, message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        // The last message of the window; its controls are gone with it. Replies still coming
        // on worker threads read the handle to wake it: they are shut out before it is cleared.
        self->model_.Close([self] {
            self->window_ = nullptr;
            self->codeBox_ = nullptr;
            self->buttonsByAction_.clear();
            self->surfaceByButton_.clear();
        });
        return Native::DefWindowProcW(window, message, wParam, lParam);
    }
    // Nothing may unwind into Windows: a failed message is logged and gets default processing.
    auto failed = [message] {
        char number[16];
        std::snprintf(number, sizeof number, "%x", message);
        return "Window message " + std::string(number) + " failed";
    };
    try {
        return self->Handle(message, wParam, lParam);
    } catch (const std::exception& error) {
        Core::Log::Error(failed(), error);
    } catch (...) {
        Core::Log::Error(failed());
    }
    return Native::DefWindowProcW(window, message, wParam, lParam);
}

LRESULT MainWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE:
            OnCreate();
            return 0;
        case WM_TIMER:
            model_.Poll();
            return 0;
        // A low word of zero means the window is being deactivated, so polling happens only on
        // activation.
        case WM_ACTIVATE:
            if (LOWORD(wParam) != 0) model_.Poll();
            return Native::DefWindowProcW(window_, message, wParam, lParam);
        case WM_PAINT:
            Paint();
            return 0;
        // Returning nonzero tells Windows the background is handled, so it does not erase before
        // WM_PAINT.
        case WM_ERASEBKGND:
            return 1;
        // Closing only hides the window. The window, its tray icon and its polling stay alive.
        case WM_CLOSE:
            HideApp();
            return 0;
        // A nonzero wParam means the session is really ending, not just being asked about.
        case WM_ENDSESSION:
            if (wParam != 0) watcher_.Stop();
            return 0;
        case WM_DRAWITEM:
            DrawButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
            return 1;
        case WM_COMMAND:
            OnCommand(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
            return 0;
        case WM_CTLCOLOREDIT: {
            HDC dc = reinterpret_cast<HDC>(wParam);
            Native::SetTextColor(dc, Theme::Ink);
            Native::SetBkColor(dc, Theme::Surface);
            return reinterpret_cast<LRESULT>(whiteBrush_);
        }
        case WM_WTSSESSION_CHANGE:
            watcher_.SessionChanged(static_cast<std::uint32_t>(wParam));
            return 0;
        case WM_DPICHANGED:
            OnDpiChanged(LOWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
            return 0;
        case WM_DESTROY:
            Native::WTSUnRegisterSessionNotification(window_);
            RemoveTray();
            Native::PostQuitMessage(0);
            return 0;
        case ShowMessage:
            ShowApp();
            return 0;
        case TrayMessage:
            // The event is in lParam's low word and the point is in wParam's halves. Casting to
            // short keeps negative coordinates, which monitors left of or above the primary one
            // produce.
            OnTray(LOWORD(lParam), static_cast<short>(LOWORD(wParam)), static_cast<short>(HIWORD(wParam)));
            return 0;
        case QueueMessage:
            model_.RunQueued();
            return 0;
        default:
            break;
    }
    if (taskbarCreated_ != 0 && message == taskbarCreated_) {
        // The shell restarted and lost every icon.
        trayAdded_ = false;
        AddTray();
        return 0;
    }
    return Native::DefWindowProcW(window_, message, wParam, lParam);
}

// The DPI is read first because StyleCaption and CreateEdit size icons and fonts with it. The
// timer starts at the hidden rate, and a Rebuild before the first Poll gives the window a view at
// once.
void MainWindow::OnCreate() {
    dpi_ = Native::GetDpiForWindow(window_);
    StyleCaption();
    CreateEdit();
    AddTray();
    Native::WTSRegisterSessionNotification(window_, NOTIFY_FOR_THIS_SESSION);
    Native::SetTimer(window_, TimerId, HiddenPoll, nullptr);
    model_.Rebuild();
    model_.Poll();
}

// The font is set again with redraw on, and the signature is forgotten, so Rebuild lays out at the
// new DPI even when the view is unchanged.
void MainWindow::OnDpiChanged(UINT dpi, const RECT& suggested) {
    dpi_ = dpi;
    Native::SetWindowPos(window_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                         suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    if (codeBox_)
        Native::SendMessageW(codeBox_, WM_SETFONT, reinterpret_cast<WPARAM>(Gfx::Font(FontRole::Input, dpi_)), TRUE);
    model_.ForgetSignature();
    model_.Rebuild();
}

void MainWindow::StyleCaption() {
    struct Attribute {
        DWORD name;
        DWORD value;
    };
    // Results are not checked, so an attribute that is refused leaves that part of the caption as
    // it was.
    for (Attribute attribute : {Attribute{20, 1},                      // DWMWA_USE_IMMERSIVE_DARK_MODE
                                Attribute{35, Theme::Header},          // DWMWA_CAPTION_COLOR
                                Attribute{34, Theme::Header},          // DWMWA_BORDER_COLOR
                                Attribute{36, Rgb(0xE8EAED)}}) {       // DWMWA_TEXT_COLOR
        Native::DwmSetWindowAttribute(window_, attribute.name, &attribute.value, sizeof attribute.value);
    }
    // Icon sizes come from system metrics at the window's DPI, so the caption icons match the
    // scaling.
    HICON big = Icons::Load(L"app.ico", Native::GetSystemMetricsForDpi(SM_CXICON, dpi_));
    HICON small = Icons::Load(L"app.ico", Native::GetSystemMetricsForDpi(SM_CXSMICON, dpi_));
    Native::SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    Native::SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
}

void MainWindow::CreateEdit() {
    codeBox_ = Native::CreateWindowExW(0, L"EDIT", L"", EditStyle, 0, 0, 10, 10, window_,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(CodeBoxId)),
                                       Native::GetModuleHandleW(nullptr), nullptr);
    if (!codeBox_) return;
    Native::SendMessageW(codeBox_, WM_SETFONT, reinterpret_cast<WPARAM>(Gfx::Font(FontRole::Input, dpi_)), FALSE);
    // Nine characters is the length of the cue text shown while the box is empty: four characters,
    // a dash and four more.
    Native::SendMessageW(codeBox_, EM_LIMITTEXT, 9, 0);
    Native::SendMessageW(codeBox_, EM_SETCUEBANNER, 1, reinterpret_cast<LPARAM>(L"ABCD-EFGH"));
}

// The window is placed only at its first show; after that, it keeps wherever the user moved it.
// SetTimer with the same id replaces the hidden-rate timer with the shown rate.
void MainWindow::ShowApp() {
    if (!window_) return;
    if (!placed_) PlaceWindow();
    Native::ShowWindow(window_, Native::IsIconic(window_) ? SW_RESTORE : SW_SHOW);
    Native::SetForegroundWindow(window_);
    Native::SetTimer(window_, TimerId, ShownPoll, nullptr);
    model_.Poll();
}

// The banner is cleared before the window check, so it happens even without a window.
void MainWindow::HideApp() {
    model_.ClearBanner();
    if (!window_) return;
    Native::ShowWindow(window_, SW_HIDE);
    Native::SetTimer(window_, TimerId, HiddenPoll, nullptr);
}

std::int32_t MainWindow::S(std::int32_t units) const { return Gfx::Scale(units, dpi_); }

// Turns the client size into the outer window size: the column's width, and the content height but
// at least 300 scaled units. The size is returned in right and bottom.
RECT MainWindow::WindowSize() const {
    RECT frame{0, 0, S(MainLayout::ColumnWidth), std::max(contentHeight_, S(300))};
    Native::AdjustWindowRectExForDpi(&frame, FrameStyle, FALSE, WindowExStyle, dpi_);
    return RECT{0, 0, frame.right - frame.left, frame.bottom - frame.top};
}

// placed_ is set first, so a failed monitor lookup is not tried again at the next show.
void MainWindow::PlaceWindow() {
    placed_ = true;
    RECT size = WindowSize();
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (!Native::GetMonitorInfoW(Native::MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), &monitor)) return;
    const RECT& work = monitor.rcWork;
    int x = work.left + (work.right - work.left - size.right) / 2;
    // The window is centred across, with a third of the spare height above it. For example, a work
    // area 1080 tall and a window 480 tall give y = top + 200.
    int y = work.top + std::max(0L, (work.bottom - work.top - size.bottom) / 3);
    Native::SetWindowPos(window_, nullptr, x, y, size.right, size.bottom, SWP_NOZORDER | SWP_NOACTIVATE);
}

void MainWindow::FitToContent() {
    RECT size = WindowSize();
    RECT now{};
    Native::GetWindowRect(window_, &now);
    // Nothing happens when the size already matches, so repeated rebuilds do not resize the
    // window.
    if (now.right - now.left == size.right && now.bottom - now.top == size.bottom) return;
    Native::SetWindowPos(window_, nullptr, 0, 0, size.right, size.bottom, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// IDOK comes from Enter. In the code box it submits the code; on a button it runs that button's
// action. Anywhere else it does nothing.
void MainWindow::OnCommand(int id, int code, HWND) {
    if (id == IDOK) {
        HWND focus = Native::GetFocus();
        if (focus && focus == codeBox_) {
            model_.OnAction("use-code");
            return;
        }
        for (const auto& [action, button] : buttonsByAction_) {
            if (button == focus) {
                model_.OnAction(action);
                return;
            }
        }
        return;
    }
    if (id == IDCANCEL) {
        HideApp();
        return;
    }
    // Only clicks on the buttons go further; other notifications, such as changes in the edit box,
    // are ignored.
    if (code != BN_CLICKED) return;
    if (auto entry = specsById_.find(id); entry != specsById_.end()) model_.OnAction(entry->second.Id);
}

HWND MainWindow::ButtonFor(const std::string& action) const {
    auto found = buttonsByAction_.find(action);
    return found == buttonsByAction_.end() ? nullptr : found->second;
}

// Each action gets one control id the first time it is seen and keeps it for the window's life.
// specsById_ is updated each time, so a click maps to the latest spec. A button that already
// exists is relabelled instead of made again.
HWND MainWindow::ButtonFor(const ButtonSpec& wanted) {
    auto [idSlot, fresh] = idsByAction_.try_emplace(wanted.Id, nextControlId_);
    if (fresh) ++nextControlId_;
    int id = idSlot->second;
    specsById_[id] = wanted;
    std::wstring caption = Wide(wanted.Text);
    if (HWND existing = ButtonFor(wanted.Id)) {
        Native::SetWindowTextW(existing, caption.c_str());
        return existing;
    }
    HWND button = Native::CreateWindowExW(0, L"BUTTON", caption.c_str(), ButtonStyle, 0, 0, 10, 10, window_,
                                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                          Native::GetModuleHandleW(nullptr), nullptr);
    if (!button) return nullptr;
    // The subclass tracks hover and sets the hand cursor for each button.
    Native::SetWindowSubclass(button, ButtonSubclass, 1, 0);
    buttonsByAction_[wanted.Id] = button;
    return button;
}

LRESULT CALLBACK MainWindow::ButtonSubclass(HWND button, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                            DWORD_PTR) {
    switch (message) {
        case WM_SETCURSOR:
            Native::SetCursor(Native::LoadCursorW(nullptr, IDC_HAND));
            return 1;
        case WM_MOUSEMOVE:
            // TME_LEAVE makes Windows send WM_MOUSELEAVE later. Both the old and the new button
            // are invalidated so that DrawButton repaints their hover state.
            if (hovered_ != button) {
                HWND previous = std::exchange(hovered_, button);
                TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, button, 0};
                Native::TrackMouseEvent(&track);
                if (previous) Native::InvalidateRect(previous, nullptr, FALSE);
                Native::InvalidateRect(button, nullptr, FALSE);
            }
            break;
        case WM_MOUSELEAVE:
            if (hovered_ == button) hovered_ = nullptr;
            Native::InvalidateRect(button, nullptr, FALSE);
            break;
        case WM_NCDESTROY:
            // This clears hovered_ so it never holds a destroyed button.
            if (hovered_ == button) hovered_ = nullptr;
            break;
        default:
            break;
    }
    return Native::DefSubclassProc(button, message, wParam, lParam);
}

void MainWindow::Call(Api::IpcRequest request, bool verifyServer, std::chrono::milliseconds timeout,
                      IpcClient::Callback callback) {
    IpcClient::Call(std::move(request), verifyServer, timeout, std::move(callback));
}

void MainWindow::Wake() {
    // Once Close's letGo has cleared window_, waking does nothing. The posted message makes
    // RunQueued run on the window's thread.
    if (window_) Native::PostMessageW(window_, QueueMessage, 0, 0);
}

void MainWindow::Relayout(const View& view) {
    if (!window_) return;
    LayOut(view);
    FitToContent();
    Native::InvalidateRect(window_, nullptr, FALSE);
}

void MainWindow::Open(const std::string& address) {
    std::wstring wide = Wide(address);
    Native::ShellExecuteW(window_, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

bool MainWindow::Confirm(std::string_view question, std::string_view text) {
    std::wstring instruction = Wide(question);
    std::wstring content = Wide(text);
    int chosen = 0;
    // chosen stays 0 if the dialog fails, so a failure counts as No.
    Native::TaskDialog(window_, nullptr, L"Veridane", instruction.c_str(), content.c_str(),
                       TDCBF_YES_BUTTON | TDCBF_NO_BUTTON, TD_WARNING_ICON, &chosen);
    return chosen == IDYES;
}

std::string MainWindow::EditText() {
    if (!codeBox_) return {};
    int length = Native::GetWindowTextLengthW(codeBox_);
    // One extra character leaves room for the terminator; the string is then cut to the count
    // copied. For example, "ABCD-EFGH" gives a buffer of 10 and 9 characters copied.
    std::wstring text(static_cast<std::size_t>(std::max(length, 0)) + 1, L'\0');
    int copied = Native::GetWindowTextW(codeBox_, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(std::max(copied, 0)));
    return Narrow(text);
}

void MainWindow::ClearEdit() {
    if (codeBox_) Native::SetWindowTextW(codeBox_, L"");
}

void MainWindow::FocusEdit() {
    if (codeBox_) Native::SetFocus(codeBox_);
}

}  // namespace Veridane::Ui
