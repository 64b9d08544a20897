// Reads the tray from outside, as the shell and a user see it, and prints one JSON line:
//   TrayProbe                 the main window (place, client area in screen pixels, DPI), its
//                             buttons and code box, the shell's taskbar, the visible tooltips,
//                             dialog boxes and menus, and the X window of the window in front
//   TrayProbe objects         the tray process's GDI objects (from its shared handle table;
//                             Wine's GetGuiResources returns 0), its windows and its kernel
//                             handles
//   TrayProbe post MSG N MS   posts MSG (hex) to the main window N times, MS milliseconds apart
//   TrayProbe forget-icon     what the tray sees of a restarting shell: its icon is gone...
//   TrayProbe taskbar-created ...then the new shell's "TaskbarCreated" goes to every top-level
//                             window
#include <windows.h>

#include <shellapi.h>

#include <winternl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/windows/ProcessCounts.h"

namespace {

std::string Json(const std::wstring& text) {
    std::string out = "\"";
    for (wchar_t c : text) {
        if (c == L'"' || c == L'\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7E) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Json(const RECT& r) {
    char text[64];
    std::snprintf(text, sizeof text, "[%ld,%ld,%ld,%ld]", r.left, r.top, r.right, r.bottom);
    return text;
}

// WM_GETTEXT, which also reads controls of another process.
std::wstring TextOf(HWND window) {
    wchar_t text[1024] = {};
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000, &copied);
    return text;
}

std::wstring ClassOf(HWND window) {
    wchar_t name[128] = {};
    GetClassNameW(window, name, 128);
    return name;
}

HWND Main() { return FindWindowW(L"Veridane.Main", nullptr); }

int CountMain() {
    int count = 0;
    for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, L"Veridane.Main", nullptr));) ++count;
    return count;
}

void Describe() {
    std::string out = "{";
    HWND main = Main();
    out += "\"count\":" + std::to_string(CountMain());
    if (main) {
        RECT frame{}, client{};
        GetWindowRect(main, &frame);
        GetClientRect(main, &client);
        POINT origin{0, 0};
        ClientToScreen(main, &origin);
        OffsetRect(&client, origin.x, origin.y);
        out += ",\"visible\":" + std::string(IsWindowVisible(main) ? "true" : "false");
        out += ",\"iconic\":" + std::string(IsIconic(main) ? "true" : "false");
        out += ",\"foreground\":" + std::string(GetForegroundWindow() == main ? "true" : "false");
        out += ",\"dpi\":" + std::to_string(GetDpiForWindow(main));
        out += ",\"frame\":" + Json(frame) + ",\"client\":" + Json(client);
        out += ",\"buttons\":[";
        bool firstButton = true;
        std::string code;
        for (HWND child = GetWindow(main, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
            RECT r{};
            GetWindowRect(child, &r);
            std::string visible = IsWindowVisible(child) ? "true" : "false";
            if (ClassOf(child) == L"Button") {
                if (!firstButton) out += ",";
                firstButton = false;
                out += "{\"text\":" + Json(TextOf(child)) + ",\"visible\":" + visible + ",\"rect\":" + Json(r) + "}";
            } else if (GetDlgCtrlID(child) == 900) {
                code = "{\"text\":" + Json(TextOf(child)) + ",\"visible\":" + visible + ",\"rect\":" + Json(r) + "}";
            }
        }
        out += "]";
        if (!code.empty()) out += ",\"code\":" + code;
    }
    // Wine names each top-level window's X window in a property of its own.
    if (HWND front = GetForegroundWindow()) {
        auto xwindow = reinterpret_cast<std::uintptr_t>(GetPropW(front, L"__wine_x11_whole_window"));
        if (xwindow) out += ",\"frontX\":" + std::to_string(xwindow);
    }
    HWND taskbar = FindWindowW(L"Shell_TrayWnd", nullptr);
    if (taskbar) {
        RECT r{};
        GetWindowRect(taskbar, &r);
        out += ",\"taskbar\":" + Json(r);
    }
    // Tooltips (the icon's, and balloons) and dialog boxes (the task dialog's questions).
    for (const auto& [name, kind] : {std::pair{"tips", L"tooltips_class32"}, std::pair{"dialogs", L"#32770"},
                                     std::pair{"menus", L"#32768"}}) {
        out += std::string(",\"") + name + "\":[";
        bool first = true;
        for (HWND w = GetTopWindow(nullptr); w; w = GetWindow(w, GW_HWNDNEXT)) {
            if (!IsWindowVisible(w) || ClassOf(w) != kind) continue;
            if (!first) out += ",";
            first = false;
            RECT r{};
            GetWindowRect(w, &r);
            out += "{\"text\":" + Json(TextOf(w)) + ",\"rect\":" + Json(r) + "}";
        }
        out += "]";
    }
    out += "}";
    std::puts(out.c_str());
}

// The GDI handle table's layout on 64-bit Windows, which Wine keeps.
struct GdiEntry {
    std::uint64_t Object;
    std::uint32_t Owner;
    std::uint16_t Unique;
    std::uint8_t Type;
    std::uint8_t Flags;
    std::uint64_t User;
};
static_assert(sizeof(GdiEntry) == 24);
constexpr std::size_t GdiTableOffset = 0xF8;  // PEB.GdiSharedHandleTable
constexpr std::size_t GdiEntries = 0x8000;

int Objects() {
    HWND main = Main();
    if (!main) return 2;
    DWORD pid = 0;
    GetWindowThreadProcessId(main, &pid);
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (!process) return 3;
    PROCESS_BASIC_INFORMATION basic{};
    NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, nullptr);
    std::uint64_t table = 0;
    SIZE_T read = 0;
    long gdi = -1;
    if (ReadProcessMemory(process, reinterpret_cast<std::uint8_t*>(basic.PebBaseAddress) + GdiTableOffset, &table,
                          sizeof table, &read) && table) {
        std::vector<GdiEntry> entries(GdiEntries);
        if (ReadProcessMemory(process, reinterpret_cast<void*>(table), entries.data(), entries.size() * sizeof(GdiEntry),
                              &read)) {
            gdi = 0;
            for (const GdiEntry& entry : entries)
                if (entry.Type) ++gdi;
        }
    }
    CloseHandle(process);
    long handles = Veridane::Testing::OpenHandles(pid);
    long windows = 0;
    for (HWND w = GetTopWindow(nullptr); w; w = GetWindow(w, GW_HWNDNEXT)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner != pid) continue;
        ++windows;
        for (HWND child = GetWindow(w, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) ++windows;
    }
    std::printf("{\"pid\":%lu,\"gdi\":%ld,\"windows\":%ld,\"handles\":%ld}\n", pid, gdi, windows, handles);
    return 0;
}

int Post(UINT message, int times, int intervalMs) {
    HWND main = Main();
    if (!main) return 2;
    for (int i = 0; i < times; ++i) {
        PostMessageW(main, message, 1, 0);
        if (intervalMs > 0) Sleep(static_cast<DWORD>(intervalMs));
    }
    return 0;
}

// A new shell knows no icon of the old one: the tray's icon (its window and id 1) is removed
// in its name.
int ForgetIcon() {
    HWND main = Main();
    if (!main) return 2;
    NOTIFYICONDATAW icon{};
    icon.cbSize = sizeof icon;
    icon.hWnd = main;
    icon.uID = 1;
    return Shell_NotifyIconW(NIM_DELETE, &icon) ? 0 : 3;
}

// The shell's start, announced the way a starting shell does.
int TaskbarCreated() {
    UINT created = RegisterWindowMessageW(L"TaskbarCreated");
    return created != 0 && PostMessageW(HWND_BROADCAST, created, 0, 0) ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        Describe();
        return 0;
    }
    std::string command = argv[1];
    if (command == "objects") return Objects();
    if (command == "forget-icon") return ForgetIcon();
    if (command == "taskbar-created") return TaskbarCreated();
    if (command == "post" && argc == 5)
        return Post(static_cast<UINT>(std::strtoul(argv[2], nullptr, 16)), std::atoi(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr, "usage: TrayProbe [objects | post MSG N MS | forget-icon | taskbar-created]\n");
    return 64;
}
