/*
 * Reads desktop state through lazily bound user32 and XInput functions: the foreground window and
 * its process, a child window by class, the time of the last input, the tick count and a game
 * controller's state. A Window value is the HWND cast in both directions.
 */
#include <windows.h>

#include <xinput.h>

#include "os/windows/Wide.h"
#include "platform/DesktopSystem.h"
#include "platform/windows/NativeInput.h"

namespace Veridane::Platform::DesktopSystem {

namespace Native = Windows::Native;

namespace {

HWND ToHandle(Window window) { return reinterpret_cast<HWND>(window); }

}  // namespace

Window ForegroundWindow() { return reinterpret_cast<Window>(Native::GetForegroundWindow()); }

std::uint32_t WindowProcessId(Window window) {
    DWORD processId = 0;
    // The out-parameter is zeroed before the call, so an invalid window yields 0.
    static_cast<void>(Native::GetWindowThreadProcessId(ToHandle(window), &processId));
    return processId;
}

Window FindChildWindow(Window parent, const std::string& className) {
    return reinterpret_cast<Window>(
        Native::FindWindowExW(ToHandle(parent), nullptr, Os::Windows::Wide(className).c_str(), nullptr));
}

std::optional<std::uint32_t> LastInputTick() {
    LASTINPUTINFO info{};
    info.cbSize = sizeof info;
    // On success, dwTime is the 32-bit tick at the last input; a failed call gives none.
    if (!Native::GetLastInputInfo(&info)) return std::nullopt;
    return info.dwTime;
}

std::uint64_t TickCount() { return Native::GetTickCount64(); }

PadReading ReadPad(std::uint32_t index) {
    XINPUT_STATE state{};
    DWORD result = 0;
    try {
        result = Native::XInputGetState(index, &state);
    } catch (const Native::MissingBinding&) {
        return {true, std::nullopt};
    }
    if (result != ERROR_SUCCESS) return {};
    const XINPUT_GAMEPAD& pad = state.Gamepad;
    return {false, Foreground::Pad{pad.wButtons, pad.bLeftTrigger, pad.bRightTrigger, pad.sThumbLX, pad.sThumbLY,
                                   pad.sThumbRX, pad.sThumbRY}};
}

}  // namespace Veridane::Platform::DesktopSystem
