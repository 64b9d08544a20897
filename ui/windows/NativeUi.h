/*
 * Gives the tray code a Native namespace in which each Windows, shell, common-control, DWM, GDI
 * and GDI+ function it uses is an inline object named and typed after that function, so a call
 * such as Native::ShowWindow reads like the API call itself. The GDI+ flat functions go through a
 * local macro that takes the namespace declaring each function for its type. That macro is
 * undefined at the end so it reaches no including file.
 */
#pragma once
// Bindings of the tray's user interface: windows and messages, painting, fonts, GDI+, the
// notification area, the common controls and the session notifications. All are looked up by
// name on first use; only window-class registration and window creation keep the last error.
#include <windows.h>

#include <objidl.h>
#include <shellapi.h>

#include <commctrl.h>
#include <dwmapi.h>
#include <wtsapi32.h>

#include <algorithm>

// MinGW's GDI+ headers use min and max unqualified, which NOMINMAX takes away.
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

#include <cstddef>

#include "platform/windows/Native.h"

// The GDI+ flat functions are declared inside namespaces of the SDK's own.
#define VD_NATIVE_BY_NAME_IN(library, scope, function, ...)                                                      \
    inline constinit ::Veridane::Platform::Windows::Native::ByName<decltype(scope::function), __VA_ARGS__> function { \
        library, #function                                                                                      \
    }

namespace Veridane::Ui::Windows::Native {

// The platform's bindings and their machinery are the tray's too.
using namespace Platform::Windows::Native;

using ::DRAWITEMSTRUCT;
using ::LOGFONTW;
using ::MONITORINFO;
using ::MSG;
using ::NOTIFYICONDATAW;
using ::PAINTSTRUCT;
using ::RECT;
using ::TRACKMOUSEEVENT;
using ::WNDCLASSEXW;
using Gdiplus::GdiplusStartupInput;

// The build stops if the headers in use lay out these records with other sizes or offsets than the
// ones checked; the tray icon, the owner-drawn buttons and font creation hand them to the system
// as raw memory.
static_assert(sizeof(NOTIFYICONDATAW) == 976);
static_assert(offsetof(NOTIFYICONDATAW, szTip) == 40);
static_assert(offsetof(NOTIFYICONDATAW, szInfo) == 304);
static_assert(offsetof(NOTIFYICONDATAW, uVersion) == 816);
static_assert(offsetof(NOTIFYICONDATAW, szInfoTitle) == 820);
static_assert(offsetof(NOTIFYICONDATAW, dwInfoFlags) == 948);
static_assert(sizeof(DRAWITEMSTRUCT) == 64);
static_assert(sizeof(LOGFONTW) == 92);

// Windows and messages.
VD_NATIVE_BY_NAME(L"user32.dll", RegisterClassExW, Kept);
// After a failed registration or creation, the reason can still be read from the thread's last
// error once the binding has returned.
VD_NATIVE_BY_NAME(L"user32.dll", CreateWindowExW, Kept);
VD_NATIVE_BY_NAME(L"user32.dll", DefWindowProcW, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", PostQuitMessage, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", SendMessageW, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", PostMessageW, NotKept);
// The Out index names, counting from zero, the argument each function writes its result into: here
// the MSG record, for GetClientRect the RECT, for TaskDialog the pressed button.
VD_NATIVE_BY_NAME(L"user32.dll", GetMessageW, NotKept, Out<0>);
VD_NATIVE_BY_NAME(L"user32.dll", TranslateMessage, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", DispatchMessageW, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", IsDialogMessageW, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", FindWindowW, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", AllowSetForegroundWindow, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", RegisterWindowMessageW, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", SetTimer, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", DestroyWindow, NotKept);

// Placement, showing and focus.
VD_NATIVE_BY_NAME(L"user32.dll", GetWindowRect, NotKept, Out<1>);
VD_NATIVE_BY_NAME(L"user32.dll", GetClientRect, NotKept, Out<1>);
VD_NATIVE_BY_NAME(L"user32.dll", SetWindowPos, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", MoveWindow, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", ShowWindow, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", IsWindowVisible, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", IsIconic, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", SetForegroundWindow, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", SetFocus, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", GetFocus, NotKept);
// GetDpiForWindow and the ForDpi variants below work with the window's own monitor DPI rather than
// the system one, so sizes stay right when the window moves between monitors of different scaling.
VD_NATIVE_BY_NAME(L"user32.dll", GetDpiForWindow, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", GetSystemMetricsForDpi, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", AdjustWindowRectExForDpi, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", MonitorFromWindow, NotKept);
// With MonitorFromWindow this gives the monitor's rectangle and its work area, the part the
// taskbar does not cover.
VD_NATIVE_BY_NAME(L"user32.dll", GetMonitorInfoW, NotKept);

// Window text, the mouse and the cursor.
VD_NATIVE_BY_NAME(L"user32.dll", SetWindowTextW, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", GetWindowTextW, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", GetWindowTextLengthW, NotKept);
// Requests the mouse-leave notice a window does not otherwise get, which lets a hover state end
// when the mouse moves off.
VD_NATIVE_BY_NAME(L"user32.dll", TrackMouseEvent, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", LoadCursorW, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", SetCursor, NotKept);

// Painting.
VD_NATIVE_BY_NAME(L"user32.dll", BeginPaint, NotKept, Out<1>);
VD_NATIVE_BY_NAME(L"user32.dll", EndPaint, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", InvalidateRect, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", GetDC, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", ReleaseDC, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", FillRect, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", DrawTextW, NotKept);

// Menus and icons.
VD_NATIVE_BY_NAME(L"user32.dll", CreatePopupMenu, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", AppendMenuW, NotKept);
// With TPM_RETURNCMD, as the tray menu passes it, this returns the chosen item's id instead of
// posting a command, and zero when the menu is dismissed.
VD_NATIVE_BY_NAME(L"user32.dll", TrackPopupMenu, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", GetCursorPos, NotKept, Out<0>);
VD_NATIVE_BY_NAME(L"user32.dll", DestroyMenu, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", CreateIconFromResourceEx, NotKept);

// The program's own resources.
VD_NATIVE_IMPORTED(FindResourceW, NotKept);
VD_NATIVE_IMPORTED(LoadResource, NotKept);
VD_NATIVE_IMPORTED(LockResource, NotKept);
VD_NATIVE_IMPORTED(SizeofResource, NotKept);

// Session notifications, the shell and the common controls.
VD_NATIVE_BY_NAME(L"wtsapi32.dll", WTSRegisterSessionNotification, NotKept);
VD_NATIVE_BY_NAME(L"wtsapi32.dll", WTSUnRegisterSessionNotification, NotKept);
VD_NATIVE_BY_NAME(L"shell32.dll", Shell_NotifyIconW, NotKept);
VD_NATIVE_BY_NAME(L"shell32.dll", ShellExecuteW, NotKept);
VD_NATIVE_BY_NAME(L"comctl32.dll", SetWindowSubclass, NotKept);
VD_NATIVE_BY_NAME(L"comctl32.dll", DefSubclassProc, NotKept);
VD_NATIVE_BY_NAME(L"comctl32.dll", TaskDialog, NotKept, Out<7>);
VD_NATIVE_BY_NAME(L"dwmapi.dll", DwmSetWindowAttribute, NotKept);

// GDI.
VD_NATIVE_BY_NAME(L"gdi32.dll", CreateFontIndirectW, NotKept);
// Fonts added from memory are private to this process; the out argument receives how many were
// installed.
VD_NATIVE_BY_NAME(L"gdi32.dll", AddFontMemResourceEx, NotKept, Out<3>);
VD_NATIVE_BY_NAME(L"gdi32.dll", SelectObject, NotKept);
VD_NATIVE_BY_NAME(L"gdi32.dll", DeleteObject, NotKept);
VD_NATIVE_BY_NAME(L"gdi32.dll", SetBkMode, NotKept);
VD_NATIVE_BY_NAME(L"gdi32.dll", SetBkColor, NotKept);
VD_NATIVE_BY_NAME(L"gdi32.dll", SetTextColor, NotKept);
VD_NATIVE_BY_NAME(L"gdi32.dll", CreateSolidBrush, NotKept);
// A memory DC and a bitmap compatible with the target DC are what an off-screen buffer draws into
// before BitBlt copies it across in one step.
VD_NATIVE_BY_NAME(L"gdi32.dll", CreateCompatibleDC, NotKept);
VD_NATIVE_BY_NAME(L"gdi32.dll", CreateCompatibleBitmap, NotKept);
VD_NATIVE_BY_NAME(L"gdi32.dll", DeleteDC, NotKept);
VD_NATIVE_BY_NAME(L"gdi32.dll", BitBlt, NotKept);

// GDI+ (anti-aliased shapes).
VD_NATIVE_BY_NAME_IN(L"gdiplus.dll", Gdiplus, GdiplusStartup, NotKept, Out<0>);
VD_NATIVE_BY_NAME_IN(L"gdiplus.dll", Gdiplus::DllExports, GdipCreateFromHDC, NotKept, Out<1>);
VD_NATIVE_BY_NAME_IN(L"gdiplus.dll", Gdiplus::DllExports, GdipDeleteGraphics, NotKept);
VD_NATIVE_BY_NAME_IN(L"gdiplus.dll", Gdiplus::DllExports, GdipSetSmoothingMode, NotKept);
VD_NATIVE_BY_NAME_IN(L"gdiplus.dll", Gdiplus::DllExports, GdipSetPixelOffsetMode, NotKept);
VD_NATIVE_BY_NAME_IN(L"gdiplus.dll", Gdiplus::DllExports, GdipCreateSolidFill, NotKept, Out<1>);
VD_NATIVE_BY_NAME_IN(L"gdiplus.dll", Gdiplus::DllExports, GdipDeleteBrush, NotKept);
VD_NATIVE_BY_NAME_IN(L"gdiplus.dll", Gdiplus::DllExports, GdipCreatePen1, NotKept, Out<3>);
VD_NATIVE_BY_NAME_IN(L"gdiplus.dll", Gdiplus::DllExports, GdipDeletePen, NotKept);
VD_NATIVE_BY_NAME_IN(L"gdiplus.dll", Gdiplus::DllExports, GdipCreatePath, NotKept, Out<1>);
VD_NATIVE_BY_NAME_IN(L"gdiplus.dll", Gdiplus::DllExports, GdipDeletePath, NotKept);
VD_NATIVE_BY_NAME_IN(L"gdiplus.dll", Gdiplus::DllExports, GdipAddPathArc, NotKept);
VD_NATIVE_BY_NAME_IN(L"gdiplus.dll", Gdiplus::DllExports, GdipClosePathFigure, NotKept);
VD_NATIVE_BY_NAME_IN(L"gdiplus.dll", Gdiplus::DllExports, GdipFillPath, NotKept);
VD_NATIVE_BY_NAME_IN(L"gdiplus.dll", Gdiplus::DllExports, GdipDrawPath, NotKept);
VD_NATIVE_BY_NAME_IN(L"gdiplus.dll", Gdiplus::DllExports, GdipDrawArc, NotKept);
VD_NATIVE_BY_NAME_IN(L"gdiplus.dll", Gdiplus::DllExports, GdipDrawEllipse, NotKept);

}  // namespace Veridane::Ui::Windows::Native

#undef VD_NATIVE_BY_NAME_IN
