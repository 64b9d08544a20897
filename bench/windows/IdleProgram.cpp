// The smallest program with a window and a message loop: what any static Windows program that
// shows a window costs under Wine, against which the tray's memory is measured.
#include <windows.h>

int main() {
    HWND window = CreateWindowExW(0, L"STATIC", L"Idle", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 440, 540, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!window) return 1;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    return 0;
}
