// Prints how many tray windows (class "Veridane.Main") exist and whether one is visible:
// "windows=1 visible=0". The end-to-end tests read the tray's state through it.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

struct Found {
    int Windows = 0;
    bool Visible = false;
};

BOOL CALLBACK Look(HWND window, LPARAM context) {
    wchar_t name[64] = {};
    if (GetClassNameW(window, name, 64) && std::wcscmp(name, L"Veridane.Main") == 0) {
        auto* found = reinterpret_cast<Found*>(context);
        ++found->Windows;
        if (IsWindowVisible(window)) found->Visible = true;
    }
    return TRUE;
}

}  // namespace

int main() {
    Found found;
    EnumWindows(Look, reinterpret_cast<LPARAM>(&found));
    std::printf("windows=%d visible=%d\n", found.Windows, found.Visible ? 1 : 0);
    return 0;
}
