#pragma once
// Bindings of the desktop readings: the foreground window, the last input and game controllers.
#include <windows.h>

#include <xinput.h>

#include "platform/windows/Native.h"

namespace Veridane::Platform::Windows::Native {

using ::LASTINPUTINFO;
using ::XINPUT_STATE;

VD_NATIVE_BY_NAME(L"user32.dll", GetForegroundWindow, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", GetWindowThreadProcessId, NotKept, Out<1>);
VD_NATIVE_BY_NAME(L"user32.dll", FindWindowExW, NotKept);
VD_NATIVE_BY_NAME(L"user32.dll", GetLastInputInfo, NotKept);
VD_NATIVE_IMPORTED(GetTickCount64, NotKept);
VD_NATIVE_BY_NAME(L"xinput1_4.dll", XInputGetState, NotKept, Out<1>);

}  // namespace Veridane::Platform::Windows::Native
