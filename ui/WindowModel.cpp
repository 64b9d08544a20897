/*
 * Keeps the tray window's state and turns pipe replies into screens. Requests leave through the
 * host's Call, and each reply arrives on a worker thread. There it is only queued in the shared
 * Queue under its lock, and the host is woken. RunQueued, on the window's thread, then runs
 * Received, which stores the status and banner and calls Rebuild. Rebuild builds the View, updates
 * the tray every time, and relays out the window only when the signature changed. Close detaches
 * the host, so replies that land later are dropped.
 */
#include "ui/WindowModel.h"

#include <utility>

#include "base/HttpUrl.h"
#include "base/Version.h"
#include "core/Log.h"

namespace Veridane::Ui {

namespace {

Api::IpcRequest Request(std::string command) {
    Api::IpcRequest request;
    request.Command = std::move(command);
    return request;
}

}  // namespace

// The queue is shared so that reply callbacks can hold it weakly and outlive neither it nor a
// closed model.
WindowModel::WindowModel(bool devAgent, WindowHost& host, UtcClock now, LocalOffsetAt zone)
    : devAgent_(devAgent), host_(host), now_(std::move(now)), zone_(zone), queue_(std::make_shared<Queue>()) {
    queue_->host = &host;
}

WindowModel::~WindowModel() { Close(); }

// After this, Post and any late reply find no host and queue nothing, and actions not yet run are
// discarded. letGo runs only after the lock is released.
void WindowModel::Close(const std::function<void()>& letGo) {
    {
        // Wake runs under this lock, on whichever thread a reply lands.
        std::lock_guard guard(queue_->lock);
        queue_->host = nullptr;
        queue_->actions.clear();
    }
    if (letGo) letGo();
}

// This screen is shown until the first answer, with the tray icon "off".
View WindowModel::Placeholder() {
    View view;
    view.Title = "Veridane";
    view.Subtitle = "Checking this PC…";
    view.MarkOn = true;
    view.FooterText = "Version " + std::string(Base::ProgramVersion);
    view.TrayState = "off";
    view.Tooltip = "Veridane";
    return view;
}

// Keeps at most one status request in flight; it is quiet, so it never sets a banner.
void WindowModel::Poll() {
    if (!statusInFlight_) Send(Request("status"), {}, true);
}

void WindowModel::Command(std::string command, ReplyCallback callback) {
    Send(Request(std::move(command)), std::move(callback), false);
}

// Status requests get StatusTimeout and set statusInFlight_, which only Received clears, or
// NoReply when even queuing fails.
void WindowModel::Send(Api::IpcRequest request, ReplyCallback callback, bool quiet) {
    bool statusRequest = request.Command == "status";
    if (statusRequest) statusInFlight_ = true;
    auto timeout = statusRequest ? StatusTimeout : CommandTimeout;
    try {
        // The reply comes on a worker thread: it only queues the rest for this thread. The queue,
        // not the model, is captured, so a reply after the window's end is dropped.
        host_.Call(std::move(request), !devAgent_, timeout,
                   [queue = std::weak_ptr(queue_), this, statusRequest, quiet, callback](
                       Reply reply, bool serviceInstalled) mutable {
                       // The model's queue is gone, so the reply is dropped.
                       auto alive = queue.lock();
                       if (!alive) return;
                       std::lock_guard guard(alive->lock);
                       // Close has run, so the reply is dropped.
                       if (!alive->host) return;
                       alive->actions.push_back([this, statusRequest, quiet, reply = std::move(reply),
                                                 serviceInstalled, callback = std::move(callback)] {
                           Received(statusRequest, quiet, reply, serviceInstalled, callback);
                       });
                       alive->host->Wake();
                   });
    } catch (...) {
        Core::Log::Caught("A pipe call could not start");
        NoReply(statusRequest, quiet, callback);
    }
}

void WindowModel::NoReply(bool statusRequest, bool quiet, const ReplyCallback& callback) noexcept {
    try {
        // Handed over like a reply that did not come, so that the window shows it the same way.
        Post([this, statusRequest, quiet, callback] {
            Received(statusRequest, quiet, std::nullopt, serviceInstalled_, callback);
        });
    } catch (...) {
        // Not even that could be queued: at least the next poll is not held up for ever.
        if (statusRequest) statusInFlight_ = false;
    }
}

void WindowModel::Received(bool statusRequest, bool quiet, const Reply& reply, bool serviceInstalled,
                           const ReplyCallback& callback) {
    // The status is replaced even when no reply came, so the screen then shows the agent as down.
    if (statusRequest) statusInFlight_ = false;
    serviceInstalled_ = serviceInstalled;
    status_ = reply ? reply->Status : std::nullopt;
    answered_ = true;
    // Quiet requests never touch the banner. A reply with no message keeps the old banner; for
    // example, Ok false with a message gives a Danger banner holding that text.
    if (!quiet) {
        if (!reply) banner_ = Banner{std::string(NoAnswer), Tone::Danger};
        else if (reply->Message) banner_ = Banner{*reply->Message, reply->Ok ? Tone::Ok : Tone::Danger};
    }
    // The callback runs before Rebuild, so what it changes, such as closing the code box, is in
    // the view built next.
    if (callback) callback(reply);
    Rebuild();
}

void WindowModel::Post(std::function<void()> action) {
    std::lock_guard guard(queue_->lock);
    if (!queue_->host) return;
    queue_->actions.push_back(std::move(action));
    queue_->host->Wake();
}

// The lock is released before each action runs, so an action can Post or a reply can queue without
// deadlock. Work queued meanwhile runs in the same call.
void WindowModel::RunQueued() {
    for (;;) {
        std::function<void()> action;
        {
            std::lock_guard guard(queue_->lock);
            if (queue_->actions.empty()) return;
            action = std::move(queue_->actions.front());
            queue_->actions.pop_front();
        }
        action();
    }
}

void WindowModel::Rebuild() {
    std::optional<std::string> state;
    // The state is unset before any answer, and "down" when the status or its State is missing.
    if (answered_) state = status_ && status_->State ? *status_->State : std::string("down");
    Notify(state);

    // Before any answer, an existing view is kept; the placeholder is used only for the first.
    if (answered_) view_ = StatusView::Build(status_, serviceInstalled_, banner_, codeEntry_, now_(), zone_);
    else if (!view_) view_ = Placeholder();
    host_.UpdateTray(*view_);

    std::string signature = view_->Signature();
    if (signature == signature_) return;
    signature_ = std::move(signature);
    host_.Relayout(*view_);
}

// Shows a balloon on two changes only: from "linking" to "on", and, while on, protection dropping
// to "unverified" from "verified" or "checking". Both previous values are stored on every rebuild,
// so each change shows the balloon once.
void WindowModel::Notify(const std::optional<std::string>& state) {
    Core::Text protection = status_ ? status_->Protection : std::nullopt;
    if (previousState_ == "linking" && state == "on")
        host_.Balloon("This PC is connected",
                      "Monitoring is on. You can close the window; the app stays in the notification area.");
    if (state == "on" && protection == "unverified" &&
        (previousProtection_ == "verified" || previousProtection_ == "checking"))
        host_.Balloon("Not reaching Veridane",
                      "Websites may not load on this network. Open the app to ask your group to trust it.");
    previousState_ = state;
    previousProtection_ = protection;
}

// Every click clears the banner and quietly dismisses a shown notice; an empty action does only
// that.
void WindowModel::OnAction(const std::optional<std::string>& action) {
    banner_.reset();
    if (status_ && status_->Notice) Send(Request("notice.dismiss"), {}, true);
    if (!action) return;
    const std::string& id = *action;
    const Api::AppStatus* status = status_ ? &*status_ : nullptr;
    // Reads one field of the policy links, or gives nothing when the status or its links are
    // missing.
    auto link = [&](Core::Text Core::PolicyLinks::*member) -> Core::Text {
        return status && status->Links ? (*status->Links).*member : std::nullopt;
    };

    if (id == "check") {
        Command("check");
    } else if (id == "trust") {
        Command("network.request");
    } else if (id == "connect") {
        Command("link.start", [this](const Reply& reply) {
            if (reply && reply->Status && reply->Status->Link) Open(reply->Status->Link->VerifyUrl);
        });
    } else if (id == "cancel-link") {
        Command("link.cancel");
    } else if (id == "reopen") {
        if (status && status->Link) Open(status->Link->VerifyUrl);
    } else if (id == "use-code") {
        Api::IpcRequest request = Request("link.code");
        // The code is taken as typed in the box.
        request.Code = host_.EditText();
        Send(std::move(request),
             [this](const Reply& reply) {
                 // On failure the box stays open with its text.
                 if (!reply || !reply->Ok) return;
                 codeEntry_ = false;
                 host_.ClearEdit();
             },
             false);
    } else if (id == "show-code") {
        // The rebuild must come first so that the box exists before it is focused.
        codeEntry_ = true;
        Rebuild();
        host_.FocusEdit();
    } else if (id == "turn-on" || id == "turn-off") {
        bool on = id == "turn-on";
        // Only turning off asks for confirmation.
        if (!on && !host_.Confirm("Turn off monitoring on this PC?",
                                  "Lookups from this PC stop being recorded and filtered. Your group is told now, and "
                                  "again when you turn it back on."))
            return;
        Api::IpcRequest request = Request("monitoring.set");
        request.Enabled = on;
        Send(std::move(request), {}, false);
    } else if (id == "disconnect") {
        if (host_.Confirm("Disconnect this PC from the account?",
                          "The PC stops reporting to your account. It stays listed on the website until you remove it "
                          "there, and your group already knows monitoring is off."))
            Command("disconnect");
    } else if (id == "refresh") {
        // Does nothing while a status request is already in flight.
        Poll();
    } else if (id == "update") {
        if (status && status->Update) Open(status->Update->Url);
    } else if (id == "billing") {
        Open(link(&Core::PolicyLinks::Billing));
    } else if (id == "trusted") {
        Open(link(&Core::PolicyLinks::TrustedNetworks));
    } else if (id == "dashboard") {
        Open(link(&Core::PolicyLinks::Dashboard));
    } else if (id == "exceptions") {
        Open(link(&Core::PolicyLinks::DomainExceptions));
    }
}

void WindowModel::OpenDashboard() {
    Core::Text address;
    if (status_ && status_->Links) address = status_->Links->Dashboard;
    // A missing or empty dashboard link falls back to BuiltInDashboard.
    if (!address || address->empty()) address = std::string(BuiltInDashboard);
    Open(address);
}

void WindowModel::Open(const Core::Text& address) {
    if (!address) return;
    // An empty address, or one HttpUrl cannot parse, opens nothing.
    if (auto url = Base::HttpUrl::Parse(*address)) host_.Open(url->WithFragment());
}

}  // namespace Veridane::Ui
