// The window's notification-area icon: its picture and tooltip follow the view, its menu
// offers the main actions and the way to quit, and balloons tell of important changes.
#include <algorithm>
#include <cwchar>
#include <string>

#include "os/windows/Wide.h"
#include "ui/windows/Icons.h"
#include "ui/windows/MainWindow.h"

namespace Veridane::Ui {

namespace {

namespace Native = Ui::Windows::Native;
using Os::Windows::Wide;

constexpr UINT AddFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;  // 0x87
constexpr UINT ModifyFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;            // 0x86
constexpr UINT MenuFlags = TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | TPM_NONOTIFY | TPM_RETURNCMD;  // 0x1A2

// Copies at most `limit` UTF-16 units of the text, never half of a surrogate pair, and ends
// it with a NUL.
template <std::size_t N>
void CopyCut(wchar_t (&target)[N], std::string_view text, std::size_t limit) {
    static_assert(N > 0);
    std::wstring wide = Wide(text);
    std::size_t length = std::min({wide.size(), limit, N - 1});
    if (length < wide.size() && length > 0 && wide[length - 1] >= 0xD800 && wide[length - 1] <= 0xDBFF) --length;
    std::wmemcpy(target, wide.data(), length);
    target[length] = L'\0';
}

}  // namespace

Native::NOTIFYICONDATAW MainWindow::TrayData(UINT flags) const {
    Native::NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = 1;
    data.uFlags = flags;
    data.uCallbackMessage = TrayMessage;
    std::wstring icon = L"tray-" + Wide(trayState_.empty() ? "off" : trayState_) + L".ico";
    data.hIcon = Icons::Load(icon.c_str(), Native::GetSystemMetricsForDpi(SM_CXSMICON, dpi_));
    CopyCut(data.szTip, tooltip_.empty() ? "Veridane" : tooltip_, 127);
    data.uVersion = NOTIFYICON_VERSION_4;
    return data;
}

void MainWindow::AddTray() {
    if (trayAdded_ || !window_) return;
    Native::NOTIFYICONDATAW data = TrayData(AddFlags);
    if (!Native::Shell_NotifyIconW(NIM_ADD, &data)) return;
    trayVersion4_ = Native::Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
    trayAdded_ = true;
}

void MainWindow::RemoveTray() {
    if (!trayAdded_) return;
    Native::NOTIFYICONDATAW data = TrayData(0);
    Native::Shell_NotifyIconW(NIM_DELETE, &data);
    trayAdded_ = false;
}

void MainWindow::UpdateTray(const View& view) {
    bool changed = view.TrayState != trayState_ || view.Tooltip != tooltip_;
    if (changed) {
        trayState_ = view.TrayState;
        tooltip_ = view.Tooltip;
    }
    if (!trayAdded_) {
        // An icon the shell did not take at the start is tried again at each update.
        AddTray();
        return;
    }
    if (!changed) return;
    Native::NOTIFYICONDATAW data = TrayData(ModifyFlags);
    Native::Shell_NotifyIconW(NIM_MODIFY, &data);
}

void MainWindow::Balloon(std::string_view title, std::string_view text) {
    if (!trayAdded_) return;
    Native::NOTIFYICONDATAW data = TrayData(NIF_INFO);
    CopyCut(data.szInfoTitle, title, 63);
    CopyCut(data.szInfo, text, 255);
    data.dwInfoFlags = NIIF_INFO;
    Native::Shell_NotifyIconW(NIM_MODIFY, &data);
}

void MainWindow::OnTray(UINT event, int x, int y) {
    // A shell that took version 4 follows each raw button-up with NIN_SELECT or WM_CONTEXTMENU:
    // acting on both would show the window and hide it again, or open two menus. A shell that
    // did not sends the raw messages only, with the icon's id where version 4 puts the point.
    switch (event) {
        case WM_CONTEXTMENU:
            if (trayVersion4_) TrayMenu(x, y);
            break;
        case WM_RBUTTONUP:
            if (!trayVersion4_) {
                POINT cursor{};
                Native::GetCursorPos(&cursor);
                TrayMenu(cursor.x, cursor.y);
            }
            break;
        case NIN_SELECT:
        case NIN_KEYSELECT:
            if (trayVersion4_) ToggleApp();
            break;
        case WM_LBUTTONUP:
            if (!trayVersion4_) ToggleApp();
            break;
        case NIN_BALLOONUSERCLICK:
            ShowApp();
            break;
        default:
            break;
    }
}

void MainWindow::ToggleApp() {
    if (Native::IsWindowVisible(window_) && !Native::IsIconic(window_)) HideApp();
    else ShowApp();
}

void MainWindow::TrayMenu(int x, int y) {
    HMENU menu = Native::CreatePopupMenu();
    if (!menu) return;
    const auto& status = model_.Status();
    bool on = status && status->State == "on";
    Native::AppendMenuW(menu, MF_STRING, 1, L"Open Veridane");
    Native::AppendMenuW(menu, MF_STRING | (on ? 0 : MF_GRAYED), 2, L"Check this PC now");
    Native::AppendMenuW(menu, MF_STRING, 3, L"Open dashboard");
    Native::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    Native::AppendMenuW(menu, MF_STRING, 9, L"Quit (monitoring keeps running)");
    // The menu closes when the user clicks elsewhere only if its owner is in front.
    Native::SetForegroundWindow(window_);
    int chosen = static_cast<int>(Native::TrackPopupMenu(menu, MenuFlags, x, y, 0, window_, nullptr));
    Native::PostMessageW(window_, WM_NULL, 0, 0);
    Native::DestroyMenu(menu);
    switch (chosen) {
        case 1: ShowApp(); break;
        case 2: model_.Command("check"); break;
        case 3: model_.OpenDashboard(); break;
        case 9: Native::DestroyWindow(window_); break;
        default: break;
    }
}

}  // namespace Veridane::Ui
