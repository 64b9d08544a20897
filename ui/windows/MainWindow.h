#pragma once
// The tray application's one top-level window, "Veridane.Main": it shows the agent's status,
// runs the user's actions as pipe commands or web pages, keeps the notification-area icon in
// step, and tells the app watcher of the Windows session's changes. Created and used only on
// the user-interface thread; closing it hides it, the menu's quit entry destroys it.
#include <windows.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ui/AppWatcher.h"
#include "ui/MainLayout.h"
#include "ui/WindowModel.h"
#include "ui/windows/NativeUi.h"

namespace Veridane::Ui {

class MainWindow final : public WindowHost {
public:
    static constexpr const wchar_t* ClassName = L"Veridane.Main";
    static constexpr UINT ShowMessage = WM_APP + 1;
    static constexpr UINT TrayMessage = WM_APP + 2;
    static constexpr UINT QueueMessage = WM_APP + 3;
    static constexpr UINT_PTR TimerId = 1;
    static constexpr UINT HiddenPoll = 15000;
    static constexpr UINT ShownPoll = 1500;
    static constexpr int CodeBoxId = 900;

    // devAgent: accept a pipe server that is not the running service.
    MainWindow(bool devAgent, AppWatcher& watcher);
    // Destroys the window when it still exists.
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Registers the class and creates the window, which adds the icon, starts polling and,
    // with show, places and shows it.
    void Create(bool show);
    // The window, once created (null before and after).
    HWND Handle() const { return window_; }

    void ShowApp();
    void HideApp();
    // The notification-icon record for an operation's flags.
    Ui::Windows::Native::NOTIFYICONDATAW TrayData(UINT flags) const;

    const WindowModel& Model() const { return model_; }
    const LayoutResult& Layout() const { return layout_; }
    std::uint32_t Dpi() const { return dpi_; }
    bool TrayAdded() const { return trayAdded_; }
    // The shell took version 4 of the icon's messages when the icon was added.
    bool TrayVersion4() const { return trayVersion4_; }
    // The button made for an action id, when one was.
    HWND ButtonFor(const std::string& action) const;

    // WindowHost: what the model asks of the window.
    void Call(Api::IpcRequest request, bool verifyServer, std::chrono::milliseconds timeout,
              IpcClient::Callback callback) override;
    void Wake() override;
    void Relayout(const View& view) override;
    void UpdateTray(const View& view) override;
    void Balloon(std::string_view title, std::string_view text) override;
    void Open(const std::string& address) override;
    bool Confirm(std::string_view question, std::string_view text) override;
    std::string EditText() override;
    void ClearEdit() override;
    void FocusEdit() override;

private:
    static LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK ButtonSubclass(HWND button, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                           DWORD_PTR data);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);

    void OnCreate();
    void OnCommand(int id, int code, HWND control);
    void OnDpiChanged(UINT dpi, const RECT& suggested);
    void StyleCaption();
    void CreateEdit();
    HWND ButtonFor(const ButtonSpec& wanted);
    RECT WindowSize() const;
    void PlaceWindow();
    void FitToContent();
    std::int32_t S(std::int32_t units) const;

    // Drawing (MainWindowPaint.cpp).
    void LayOut(const View& view);
    void Paint();
    void DrawButton(const DRAWITEMSTRUCT& item);

    // The notification area (TrayIcon.cpp).
    void AddTray();
    void RemoveTray();
    void OnTray(UINT event, int x, int y);
    // Hides the window when it is shown and not minimised, else shows it.
    void ToggleApp();
    void TrayMenu(int x, int y);

    AppWatcher& watcher_;
    WindowModel model_;

    HWND window_ = nullptr;
    HWND codeBox_ = nullptr;
    HBRUSH whiteBrush_ = nullptr;
    std::uint32_t dpi_ = 96;
    UINT taskbarCreated_ = 0;
    bool placed_ = false;
    std::int32_t contentHeight_ = 0;

    std::string trayState_;
    std::string tooltip_;
    bool trayAdded_ = false;
    bool trayVersion4_ = false;

    int nextControlId_ = 1000;
    std::map<std::string, HWND> buttonsByAction_;
    std::map<int, ButtonSpec> specsById_;
    std::map<std::string, int> idsByAction_;
    std::map<HWND, Colour> surfaceByButton_;
    LayoutResult layout_;

    // The one button under the mouse, whichever window it belongs to.
    static inline HWND hovered_ = nullptr;
};

}  // namespace Veridane::Ui
