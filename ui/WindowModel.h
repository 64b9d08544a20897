#pragma once
// What the tray window knows and decides, without Windows: the last status from the agent, the
// transient banner and the code box's state, the view built from them, which requests go to
// the agent for each action, and when a balloon is due. The window (ui/windows/MainWindow)
// carries these out through WindowHost; the tests through a recording host.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/IpcMessages.h"
#include "ui/IpcClient.h"
#include "ui/StatusView.h"

namespace Veridane::Ui {

// What the model asks of the window.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    // One pipe exchange; the callback runs once, on another thread. A call that throws has
    // not started, and never calls back.
    virtual void Call(Api::IpcRequest request, bool verifyServer, std::chrono::milliseconds timeout,
                      IpcClient::Callback callback) = 0;
    // Asks the user-interface thread to run the queued actions (WindowModel::RunQueued).
    virtual void Wake() = 0;
    // A new screen: lay it out, fit the window to it and repaint.
    virtual void Relayout(const View& view) = 0;
    // The notification-area icon's state and tooltip, at every rebuild.
    virtual void UpdateTray(const View& view) = 0;
    virtual void Balloon(std::string_view title, std::string_view text) = 0;
    // Opens a web page; the address is an absolute http or https address.
    virtual void Open(const std::string& address) = 0;
    // Asks the user; true only for Yes.
    virtual bool Confirm(std::string_view question, std::string_view text) = 0;
    // The enrollment-code box: its text as typed, emptied, focused.
    virtual std::string EditText() = 0;
    virtual void ClearEdit() = 0;
    virtual void FocusEdit() = 0;
};

class WindowModel {
public:
    using Reply = std::optional<Api::IpcResponse>;
    using ReplyCallback = std::function<void(const Reply&)>;
    using UtcClock = std::function<Base::DateTimeOffset()>;

    static constexpr std::chrono::milliseconds StatusTimeout{4000};
    static constexpr std::chrono::milliseconds CommandTimeout{30000};
    // Where "Open dashboard" of the menu goes when the agent gave no address.
    static constexpr std::string_view BuiltInDashboard = "https://api.veridane.com/dashboard";
    static constexpr std::string_view NoAnswer = "The background service did not answer. Try again in a moment.";

    WindowModel(bool devAgent, WindowHost& host, UtcClock now, LocalOffsetAt zone);
    // Closes the model (Close).
    ~WindowModel();
    WindowModel(const WindowModel&) = delete;
    WindowModel& operator=(const WindowModel&) = delete;

    // Asks for the status unless a status request is already under way.
    void Poll();
    // quiet: the reply does not change the banner.
    void Send(Api::IpcRequest request, ReplyCallback callback, bool quiet);
    void Command(std::string command, ReplyCallback callback = {});
    // The view for the current state; relaid only when its signature changed.
    void Rebuild();
    // A button, Enter or menu entry (none: only the banner and notice are cleared).
    void OnAction(const std::optional<std::string>& action);
    // The menu's "Open dashboard".
    void OpenDashboard();
    // Opens the page, with the part after "#" that a web app routes by, when the address is an
    // absolute http or https address; nothing else is opened, so a status cannot start a
    // program or open a file.
    void Open(const Core::Text& address);
    // Hiding the window clears the banner.
    void ClearBanner() { banner_.reset(); }
    // The DPI changed: the next rebuild lays out again.
    void ForgetSignature() { signature_.reset(); }

    // Queues work for the user-interface thread; callable from any thread.
    void Post(std::function<void()> action);
    // The window is going: actions still queued, and replies still coming, are dropped from
    // now on. Then, with the host never woken again and every earlier Wake ended, letGo runs:
    // there the window lets go of what Wake uses.
    void Close(const std::function<void()>& letGo = {});
    // On the user-interface thread: runs every queued action, oldest first.
    void RunQueued();

    const std::optional<Api::AppStatus>& Status() const { return status_; }
    const std::optional<View>& CurrentView() const { return view_; }
    bool CodeEntry() const { return codeEntry_; }
    bool StatusInFlight() const { return statusInFlight_; }

    // The screen before the agent's first answer.
    static View Placeholder();

private:
    // Thread-safe, shared with the replies in flight so that a late one finds it closed.
    struct Queue {
        std::mutex lock;
        std::deque<std::function<void()>> actions;
        WindowHost* host = nullptr;
    };

    void Notify(const std::optional<std::string>& state);
    void Received(bool statusRequest, bool quiet, const Reply& reply, bool serviceInstalled, const ReplyCallback& callback);
    // The outcome of a call that could not start: no reply.
    void NoReply(bool statusRequest, bool quiet, const ReplyCallback& callback) noexcept;

    const bool devAgent_;
    WindowHost& host_;
    const UtcClock now_;
    const LocalOffsetAt zone_;
    std::shared_ptr<Queue> queue_;

    std::optional<Api::AppStatus> status_;
    bool answered_ = false;
    bool serviceInstalled_ = true;
    bool statusInFlight_ = false;
    std::optional<Banner> banner_;
    bool codeEntry_ = false;
    std::optional<std::string> previousState_;
    Core::Text previousProtection_;
    std::optional<View> view_;
    std::optional<std::string> signature_;
};

}  // namespace Veridane::Ui
