// One layout and paint of the tray window under Wine, at 96 DPI and, after the window is told
// of a 144 DPI monitor, at 144: MainWindow::Relayout (the text measuring, the layout, the
// buttons placed) and a synchronous repaint of the window and its owner-drawn buttons. The
// reference is a plain window of the same client size that fills its background and draws the
// same texts with GDI, in the same rectangles, without layout, shapes or buttons. The two take
// turns in blocks, so that the machine's load falls on both alike. Needs a display (bench/run
// gives it an X server of its own).
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/BenchTable.h"
#include "os/windows/Wide.h"
#include "ui/AppWatcher.h"
#include "ui/windows/Gfx.h"
#include "ui/windows/MainWindow.h"

namespace {

using namespace Veridane;
using Clock = std::chrono::steady_clock;

constexpr int Blocks = 7;
constexpr int PaintsPerBlock = 40;

// The monitoring-on screen with its network, update and account cards and a banner.
Ui::View Screen() {
    Ui::View view;
    view.Title = "Monitoring is on";
    view.Subtitle = "Study PC · reports to Alex Example";
    view.Pill = Ui::Pill{"Verified 3 min ago", Ui::Tone::Ok};
    view.MarkOn = true;
    view.Banner = Ui::Banner{"Your group will be told about the change when this PC is back online.", Ui::Tone::Warn};
    view.Cards = {
        Ui::Card{"This network",
                 {Ui::TextLine{"Home network (Ethernet, gateway 192.168.1.1)", Ui::TextStyle::Title},
                  Ui::TextLine{"Monitored. On a network that blocks Veridane? Ask your group to trust it.",
                               Ui::TextStyle::Muted},
                  Ui::ButtonsLine{{Ui::ButtonSpec{"trust", "Ask to trust this network", Ui::ButtonKind::Secondary},
                                   Ui::ButtonSpec{"check", "Check now", Ui::ButtonKind::Quiet}}}},
                 false},
        Ui::Card{"Update",
                 {Ui::TextLine{"Version 1.0.2 is available.", Ui::TextStyle::Body},
                  Ui::ButtonsLine{{Ui::ButtonSpec{"update", "Download update", Ui::ButtonKind::Secondary}}}},
                 false},
        Ui::Card{"Your account",
                 {Ui::ButtonsLine{{Ui::ButtonSpec{"dashboard", "Open dashboard", Ui::ButtonKind::Secondary},
                                   Ui::ButtonSpec{"trusted", "Trusted networks", Ui::ButtonKind::Quiet},
                                   Ui::ButtonSpec{"exceptions", "Exceptions (3)", Ui::ButtonKind::Quiet}}}},
                 false},
    };
    view.FooterAction = Ui::ButtonSpec{"turn-off", "Turn off monitoring…", Ui::ButtonKind::Danger};
    view.FooterText = "Version 1.0.1";
    return view;
}

// The reference window: its texts, drawn plainly.
struct Plain {
    std::vector<std::pair<std::wstring, RECT>> texts;
    HFONT font = nullptr;
};
Plain* plain = nullptr;

LRESULT CALLBACK PlainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_ERASEBKGND) return 1;
    if (message != WM_PAINT || !plain) return DefWindowProcW(window, message, wParam, lParam);
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT client;
    GetClientRect(window, &client);
    HBRUSH brush = CreateSolidBrush(RGB(0xF3, 0xF4, 0xF6));
    FillRect(dc, &client, brush);
    DeleteObject(brush);
    HGDIOBJ previous = SelectObject(dc, plain->font);
    SetBkMode(dc, TRANSPARENT);
    for (auto& [text, rect] : plain->texts) DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect, 0x810);
    SelectObject(dc, previous);
    EndPaint(window, &paint);
    return 0;
}

void Pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

double Time(const std::function<void()>& once) {
    auto start = Clock::now();
    for (int i = 0; i < PaintsPerBlock; ++i) once();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / PaintsPerBlock;
}

}  // namespace

int main() {
    Ui::Gfx::Init();
    Ui::AppWatcher watcher(false);
    Ui::MainWindow window(true, watcher);
    window.Create(true);
    HWND main = window.Handle();
    if (!main) {
        std::fprintf(stderr, "no window (is there a display?)\n");
        return 1;
    }
    Ui::View view = Screen();

    WNDCLASSEXW plainClass{sizeof plainClass};
    plainClass.lpfnWndProc = PlainProc;
    plainClass.hInstance = GetModuleHandleW(nullptr);
    plainClass.lpszClassName = L"PlainReference";
    RegisterClassExW(&plainClass);
    HWND reference = CreateWindowExW(0, L"PlainReference", L"Reference", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 100, 100,
                                     nullptr, nullptr, plainClass.hInstance, nullptr);

    auto measure = [&](std::uint32_t dpi, const char* label) {
        if (dpi != window.Dpi()) {
            RECT frame;
            GetWindowRect(main, &frame);
            SendMessageW(main, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&frame));
        }
        window.Relayout(view);
        Pump();
        Plain texts;
        texts.font = Ui::Gfx::Font(Ui::FontRole::Body, dpi);
        for (const auto& entry : window.Layout().Texts)
            texts.texts.push_back({Os::Windows::Wide(entry.Text),
                                   RECT{entry.Bounds.Left, entry.Bounds.Top, entry.Bounds.Right, entry.Bounds.Bottom}});
        plain = &texts;
        RECT client;
        GetClientRect(main, &client);
        SetWindowPos(reference, nullptr, 0, 0, client.right, client.bottom, SWP_NOMOVE | SWP_NOZORDER);

        Bench::Sample ours, base;
        for (int block = 0; block < Blocks; ++block) {
            ours.Add(Time([&] {
                window.Relayout(view);
                RedrawWindow(main, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
            }));
            base.Add(Time([&] { RedrawWindow(reference, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW); }));
            Pump();
        }
        plain = nullptr;
        Bench::Row(std::string("tray layout + paint, ") + label, ours.Percentile(50), base.Percentile(50), "us",
                   "-");
    };
    measure(window.Dpi(), "96 DPI");
    measure(144, "144 DPI");
    DestroyWindow(reference);
    return 0;
}
