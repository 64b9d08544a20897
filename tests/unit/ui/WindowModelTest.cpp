#include "ui/WindowModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/unit/platform-net/LogCapture.h"

namespace Veridane::Ui {
namespace {

using Api::AppStatus;
using Api::IpcRequest;
using Api::IpcResponse;

// Records what the model asks of the window; pipe calls wait until the test answers them.
class RecordingHost : public WindowHost {
public:
    struct Sent {
        IpcRequest request;
        bool verifyServer;
        std::chrono::milliseconds timeout;
        IpcClient::Callback callback;
    };

    void Call(IpcRequest request, bool verifyServer, std::chrono::milliseconds timeout,
              IpcClient::Callback callback) override {
        if (refuse) std::exchange(refuse, {})();
        calls.push_back({std::move(request), verifyServer, timeout, std::move(callback)});
    }
    void Wake() override { ++wakes; }
    void Relayout(const View& view) override { relayouts.push_back(view.Signature()); }
    void UpdateTray(const View& view) override { tray.push_back(view.TrayState + "|" + view.Tooltip); }
    void Balloon(std::string_view title, std::string_view) override { balloons.emplace_back(title); }
    void Open(const std::string& address) override { opened.push_back(address); }
    bool Confirm(std::string_view question, std::string_view) override {
        questions.emplace_back(question);
        return yes;
    }
    std::string EditText() override { return edit; }
    void ClearEdit() override { edit.clear(); }
    void FocusEdit() override { ++focused; }

    std::vector<std::string> Commands() const {
        std::vector<std::string> out;
        for (const auto& call : calls) out.push_back(*call.request.Command);
        return out;
    }

    std::vector<Sent> calls;
    // When set, the next call throws through it instead of starting.
    std::function<void()> refuse;
    int wakes = 0;
    std::vector<std::string> relayouts;
    std::vector<std::string> tray;
    std::vector<std::string> balloons;
    std::vector<std::string> opened;
    std::vector<std::string> questions;
    bool yes = true;
    std::string edit;
    int focused = 0;
};

Base::DateTimeOffset Now() { return *Base::DateTimeOffset::FromLocal(2026, 3, 2, 10, 0, 0, 0, 0); }
int Utc(std::int64_t) { return 0; }

AppStatus Status(std::string state, std::string protection = "checking") {
    AppStatus status;
    status.State = std::move(state);
    status.Protection = std::move(protection);
    status.DeviceName = "Study PC";
    status.BaseUrl = "https://api.veridane.example";
    return status;
}

IpcResponse Reply(std::optional<AppStatus> status, bool ok = true, Core::Text message = std::nullopt) {
    IpcResponse reply;
    reply.Ok = ok;
    reply.Message = std::move(message);
    reply.Status = std::move(status);
    return reply;
}

class WindowModelTest : public testing::Test {
protected:
    // Answers the oldest unanswered call and runs what it queued, as the window's thread does.
    void Answer(std::optional<IpcResponse> reply, bool installed = true) {
        ASSERT_LT(answered, host.calls.size());
        host.calls[answered++].callback(std::move(reply), installed);
        model.RunQueued();
    }
    void Start(AppStatus status) {
        model.Rebuild();
        model.Poll();
        Answer(Reply(std::move(status)));
    }
    const View& Shown() const { return *model.CurrentView(); }

    RecordingHost host;
    WindowModel model{false, host, Now, Utc};
    std::size_t answered = 0;
};

TEST_F(WindowModelTest, ThePlaceholderShowsUntilTheFirstAnswer) {
    model.Rebuild();
    EXPECT_EQ(Shown().Title, "Veridane");
    EXPECT_EQ(Shown().Subtitle, "Checking this PC…");
    EXPECT_TRUE(Shown().MarkOn);
    EXPECT_EQ(Shown().FooterText, "Version 1.0.1");
    EXPECT_EQ(host.tray, std::vector<std::string>{"off|Veridane"});
    EXPECT_EQ(host.relayouts.size(), 1u);
}

TEST_F(WindowModelTest, OneStatusRequestAtATime) {
    model.Poll();
    model.Poll();
    model.OnAction("refresh");
    ASSERT_EQ(host.Commands(), std::vector<std::string>{"status"});
    EXPECT_EQ(host.calls[0].timeout, std::chrono::milliseconds(4000));
    EXPECT_TRUE(host.calls[0].verifyServer);
    EXPECT_TRUE(model.StatusInFlight());
    Answer(Reply(Status("on")));
    EXPECT_FALSE(model.StatusInFlight());
    model.OnAction("refresh");
    EXPECT_EQ(host.Commands(), (std::vector<std::string>{"status", "status"}));

    // A user's command does not wait for the status, and the status poll does not wait for it.
    model.OnAction("check");
    model.Poll();
    EXPECT_EQ(host.Commands(), (std::vector<std::string>{"status", "status", "check"}));
    EXPECT_EQ(host.calls[2].timeout, std::chrono::milliseconds(30000));
}

TEST_F(WindowModelTest, ACallThatCannotStartCountsAsNoReplyAndPollingGoesOn) {
    Testing::LogCapture log;
    Start(Status("on"));
    struct Case {
        const char* what;
        std::function<void()> refuse;
        const char* logged;
    };
    for (const Case& c : {
             Case{"a std exception", [] { throw std::length_error("request too long"); },
                  "error A pipe call could not start: length_error: request too long"},
             Case{"anything else", [] { throw 7; }, "error A pipe call could not start"},
         }) {
        std::size_t before = host.calls.size();
        host.refuse = c.refuse;
        EXPECT_NO_THROW(model.Poll()) << c.what;
        EXPECT_EQ(host.calls.size(), before) << c.what;
        model.RunQueued();
        EXPECT_FALSE(model.StatusInFlight()) << c.what;
        EXPECT_EQ(Shown().Subtitle, "The background service is not running.") << c.what;
        EXPECT_FALSE(Shown().Banner) << c.what << ": a poll is quiet";
        EXPECT_EQ(log.Lines().back(), c.logged) << c.what;
        model.Poll();
        ASSERT_EQ(host.calls.size(), before + 1) << c.what << ": the next poll goes out";
        Answer(Reply(Status("on")));
    }

    // A user's command: the banner tells of no answer, and its own callback hears none.
    host.refuse = [] { throw 7; };
    bool heard = false;
    model.Command("check", [&](const WindowModel::Reply& reply) { heard = !reply; });
    model.RunQueued();
    EXPECT_TRUE(heard);
    ASSERT_TRUE(Shown().Banner);
    EXPECT_EQ(Shown().Banner->Text, WindowModel::NoAnswer);
}

TEST(WindowModelClose, RepliesLandingAsTheWindowGoesNeverWakeItAfterTheClose) {
    // As the window has it: Wake reads the window's handle, which the window clears when the
    // close lets it go, while replies land on threads of their own.
    struct HandleHost : RecordingHost {
        void Wake() override { ++(window ? posted : lost); }
        std::atomic<const void*> window = this;
        std::atomic<int> posted = 0;
        std::atomic<int> lost = 0;
    };
    HandleHost host;
    WindowModel model(false, host, Now, Utc);
    constexpr int commands = 64;
    for (int i = 0; i < commands; ++i) model.Command("check");
    std::vector<std::thread> replies;
    for (std::size_t i = 1; i < host.calls.size(); ++i)
        replies.emplace_back([&call = host.calls[i]] { call.callback(std::nullopt, true); });
    int letGo = 0;
    model.Close([&] {
        ++letGo;
        host.window = nullptr;
        // A reply that lands now, the handle gone, must find the model closed.
        host.calls[0].callback(std::nullopt, true);
    });
    for (std::thread& reply : replies) reply.join();
    EXPECT_EQ(letGo, 1);
    EXPECT_EQ(host.lost.load(), 0) << "a reply woke the window after its handle was cleared";
    EXPECT_LE(host.posted.load(), commands - 1);
    // What was queued before the close is dropped with it.
    std::size_t relayouts = host.relayouts.size();
    model.RunQueued();
    EXPECT_EQ(host.relayouts.size(), relayouts);
    model.Post([] { ADD_FAILURE() << "an action ran after the close"; });
    model.RunQueued();
}

TEST_F(WindowModelTest, ADevelopmentAgentIsCalledWithoutCheckingTheServer) {
    RecordingHost devHost;
    WindowModel dev(true, devHost, Now, Utc);
    dev.Poll();
    ASSERT_EQ(devHost.calls.size(), 1u);
    EXPECT_FALSE(devHost.calls[0].verifyServer);
}

TEST_F(WindowModelTest, AFailedPollShowsServiceDownWithoutBannerAndAFailedActionWithOne) {
    Start(Status("on", "verified"));
    model.Poll();
    Answer(std::nullopt, true);
    EXPECT_EQ(Shown().Subtitle, "The background service is not running.");
    EXPECT_FALSE(Shown().Banner);
    EXPECT_EQ(Shown().TrayState, "problem");

    model.OnAction("check");
    Answer(std::nullopt, false);
    EXPECT_EQ(Shown().Subtitle, "The background service is not installed.");
    ASSERT_TRUE(Shown().Banner);
    EXPECT_EQ(Shown().Banner->Text, "The background service did not answer. Try again in a moment.");
    EXPECT_EQ(Shown().Banner->Tone, Tone::Danger);
}

TEST_F(WindowModelTest, ARepliedMessageBecomesTheBannerUntilTheWindowHides) {
    Start(Status("on"));
    struct Case {
        bool ok;
        Core::Text message;
        std::optional<Banner> banner;
    };
    for (const auto& [ok, message, banner] : std::initializer_list<Case>{
             {true, "Monitoring is off.", Banner{"Monitoring is off.", Tone::Ok}},
             {false, "That code was not accepted.", Banner{"That code was not accepted.", Tone::Danger}},
             {true, std::nullopt, Banner{"That code was not accepted.", Tone::Danger}}}) {
        model.Command("check");
        Answer(Reply(Status("on"), ok, message));
        EXPECT_EQ(Shown().Banner, banner) << message.value_or("no message");
    }
    model.ClearBanner();
    model.Rebuild();
    EXPECT_FALSE(Shown().Banner);
    // A quiet poll never changes the banner, even when it fails.
    model.Command("check");
    Answer(Reply(Status("on"), true, "Checked."));
    model.Poll();
    Answer(std::nullopt);
    ASSERT_TRUE(Shown().Banner);
    EXPECT_EQ(Shown().Banner->Text, "Checked.");
}

TEST_F(WindowModelTest, AnUnchangedScreenIsNotLaidOutAgainButTheIconStillFollows) {
    Start(Status("on"));
    std::size_t layouts = host.relayouts.size();
    AppStatus later = Status("on");
    later.LastHeartbeat = Now();
    model.Poll();
    Answer(Reply(later));
    EXPECT_EQ(host.relayouts.size(), layouts);
    EXPECT_EQ(host.tray.back(), "on|Veridane: Monitoring is on");
    std::size_t trayUpdates = host.tray.size();

    model.ForgetSignature();
    model.Rebuild();
    EXPECT_EQ(host.relayouts.size(), layouts + 1) << "a DPI change lays the same screen out again";
    EXPECT_EQ(host.tray.size(), trayUpdates + 1);
}

TEST_F(WindowModelTest, TheEnrollmentCodeBoxKeepsARefusedCodeAndEmptiesOnSuccess) {
    Start(Status("unlinked"));
    model.OnAction("show-code");
    EXPECT_TRUE(model.CodeEntry());
    EXPECT_EQ(host.focused, 1);
    EXPECT_TRUE(host.relayouts.back().ends_with(",E")) << host.relayouts.back();

    host.edit = "abcd-efgh";
    model.OnAction("use-code");
    ASSERT_EQ(host.calls.back().request.Command, "link.code");
    EXPECT_EQ(host.calls.back().request.Code, "abcd-efgh");
    Answer(Reply(Status("unlinked"), false, "That code was not accepted."));
    EXPECT_TRUE(model.CodeEntry());
    EXPECT_EQ(host.edit, "abcd-efgh");

    model.OnAction("use-code");
    Answer(Reply(Status("on"), true, "This PC is connected."));
    EXPECT_FALSE(model.CodeEntry());
    EXPECT_EQ(host.edit, "");
    EXPECT_EQ(Shown().Title, "Monitoring is on");
}

TEST_F(WindowModelTest, ANoticeIsDismissedQuietlyBeforeAnyAction) {
    AppStatus status = Status("on");
    status.Notice = "Your group approved this network.";
    status.Links = Core::PolicyLinks{};
    status.Links->Dashboard = "https://app.veridane.example/dashboard";
    Start(status);
    EXPECT_EQ(Shown().Banner, (Banner{"Your group approved this network.", Tone::Warn}));

    model.OnAction("dashboard");
    EXPECT_EQ(host.Commands(), (std::vector<std::string>{"status", "notice.dismiss"}));
    EXPECT_EQ(host.opened, std::vector<std::string>{"https://app.veridane.example/dashboard"});
    Answer(Reply(Status("on"), true, "Dismissed."));
    EXPECT_FALSE(Shown().Banner) << "the dismissal is quiet";

    model.OnAction("check");
    EXPECT_EQ(host.Commands().back(), "check") << "without a notice nothing is dismissed";
}

TEST_F(WindowModelTest, EachActionSendsItsCommandOrOpensItsPage) {
    AppStatus status = Status("on");
    status.Links = Core::PolicyLinks{};
    status.Links->Dashboard = "https://app.veridane.example/dashboard";
    status.Links->TrustedNetworks = "https://app.veridane.example/trusted-networks";
    status.Links->DomainExceptions = "https://app.veridane.example/domain-exceptions";
    status.Links->Billing = "http://app.veridane.example/billing";
    status.Update = Core::ReleaseInfo{};
    status.Update->Url = "https://downloads.veridane.example/Veridane-1.0.2.msi";
    status.Link = Api::LinkStatus{"ABCD-EFGH", "https://app.veridane.example/link?code=ABCD-EFGH", {}};
    struct Case {
        const char* action;
        std::string command;  // empty: none
        std::string opened;   // empty: none
        bool confirmed = true;
    };
    for (const auto& [action, command, opened, confirmed] : std::initializer_list<Case>{
             {"check", "check", ""},
             {"trust", "network.request", ""},
             {"cancel-link", "link.cancel", ""},
             {"turn-on", "monitoring.set", ""},
             {"turn-off", "monitoring.set", ""},
             {"turn-off", "", "", false},
             {"disconnect", "disconnect", ""},
             {"disconnect", "", "", false},
             {"reopen", "", "https://app.veridane.example/link?code=ABCD-EFGH"},
             {"update", "", "https://downloads.veridane.example/Veridane-1.0.2.msi"},
             {"billing", "", "http://app.veridane.example/billing"},
             {"trusted", "", "https://app.veridane.example/trusted-networks"},
             {"dashboard", "", "https://app.veridane.example/dashboard"},
             {"exceptions", "", "https://app.veridane.example/domain-exceptions"},
             {"no-such-action", "", ""}}) {
        RecordingHost fresh;
        fresh.yes = confirmed;
        WindowModel window(false, fresh, Now, Utc);
        window.Rebuild();
        window.Poll();
        fresh.calls[0].callback(Reply(status), true);
        window.RunQueued();
        window.OnAction(action);
        std::vector<std::string> expected{"status"};
        if (!command.empty()) expected.push_back(command);
        EXPECT_EQ(fresh.Commands(), expected) << action;
        EXPECT_EQ(fresh.opened, opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{opened}) << action;
        if (command == "monitoring.set") {
            EXPECT_EQ(fresh.calls.back().request.Enabled, std::string(action) == "turn-on") << action;
        }
    }
}

TEST_F(WindowModelTest, ConnectOpensTheLinkTheAgentStarted) {
    Start(Status("unlinked"));
    model.OnAction("connect");
    ASSERT_EQ(host.Commands().back(), "link.start");
    EXPECT_TRUE(host.opened.empty());
    AppStatus linking = Status("linking");
    linking.Link = Api::LinkStatus{"WXYZ-2345", "https://app.veridane.example/link/WXYZ-2345", {}};
    Answer(Reply(linking));
    EXPECT_EQ(host.opened, std::vector<std::string>{"https://app.veridane.example/link/WXYZ-2345"});
    EXPECT_EQ(Shown().Title, "Confirm in your browser");
}

TEST_F(WindowModelTest, OnlyAbsoluteWebAddressesAreOpened) {
    for (const char* address : {"file:///C:/Windows/System32/calc.exe", "javascript:alert(1)", "C:\\Windows\\notepad.exe",
                                "/dashboard", "https://user:pass@app.veridane.example/", "", "mailto:a@b.example"}) {
        model.Open(std::string(address));
        EXPECT_TRUE(host.opened.empty()) << address;
    }
    model.Open(std::nullopt);
    EXPECT_TRUE(host.opened.empty());
    model.Open(std::string("HTTPS://App.Veridane.Example/dashboard?x=1"));
    EXPECT_EQ(host.opened, std::vector<std::string>{"https://app.veridane.example/dashboard?x=1"});
}

TEST_F(WindowModelTest, AnOpenedAddressKeepsTheRouteAfterItsHash) {
    struct Case {
        const char* address;
        const char* opened;
    };
    for (auto [address, opened] : std::initializer_list<Case>{
             {"https://app.example/#/link?code=ABCD", "https://app.example/#/link?code=ABCD"},
             {"https://app.example#/devices/7", "https://app.example/#/devices/7"},
             {"https://app.example/page?x=1#", "https://app.example/page?x=1#"},
             // Nothing in it may close the quotes of the browser's command line.
             {"https://app.example/#/a b\"--new-window <x>`", "https://app.example/#/a%20b%22--new-window%20%3Cx%3E%60"},
         }) {
        host.opened.clear();
        model.Open(std::string(address));
        EXPECT_EQ(host.opened, std::vector<std::string>{opened}) << address;
    }
}

TEST_F(WindowModelTest, TheMenusDashboardFallsBackToTheBuiltInAddress) {
    model.OpenDashboard();
    EXPECT_EQ(host.opened.back(), "https://api.veridane.com/dashboard");
    AppStatus status = Status("on");
    status.Links = Core::PolicyLinks{};
    Start(status);
    model.OpenDashboard();
    EXPECT_EQ(host.opened.back(), "https://api.veridane.com/dashboard");
    status.Links->Dashboard = "https://app.veridane.example/dashboard";
    model.Poll();
    Answer(Reply(status));
    model.OpenDashboard();
    EXPECT_EQ(host.opened.back(), "https://app.veridane.example/dashboard");
}

TEST_F(WindowModelTest, BalloonsMarkTheLinkCompletingAndTheLossOfProtection) {
    struct Step {
        std::optional<AppStatus> status;
        std::vector<std::string> balloons;
    };
    AppStatus linking = Status("linking");
    linking.Link = Api::LinkStatus{"ABCD-EFGH", "https://app.veridane.example/link", {}};
    for (const auto& [name, steps] : std::initializer_list<std::pair<const char*, std::vector<Step>>>{
             {"linked by browser", {{linking, {}}, {Status("on"), {"This PC is connected"}}, {Status("on"), {}}}},
             {"linked by code", {{Status("unlinked"), {}}, {Status("on"), {}}}},
             {"protection lost", {{Status("on", "verified"), {}}, {Status("on", "unverified"), {"Not reaching Veridane"}},
                                  {Status("on", "unverified"), {}}}},
             {"lost while checking", {{Status("on", "checking"), {}}, {Status("on", "unverified"), {"Not reaching Veridane"}}}},
             {"never verified", {{Status("on", "unknown"), {}}, {Status("on", "unverified"), {}}}},
             {"turned off", {{Status("on", "verified"), {}}, {Status("off", "unverified"), {}}}},
             {"agent gone", {{linking, {}}, {std::nullopt, {}}, {Status("on"), {}}}}}) {
        RecordingHost fresh;
        WindowModel window(false, fresh, Now, Utc);
        window.Rebuild();
        for (std::size_t i = 0; i < steps.size(); ++i) {
            fresh.balloons.clear();
            window.Poll();
            fresh.calls.back().callback(steps[i].status ? std::optional(Reply(steps[i].status)) : std::nullopt, true);
            window.RunQueued();
            EXPECT_EQ(fresh.balloons, steps[i].balloons) << name << ", step " << i;
        }
    }
}

TEST_F(WindowModelTest, PostedActionsRunInOrderAndLateRepliesAreDropped) {
    std::vector<int> ran;
    model.Post([&] { ran.push_back(1); });
    model.Post([&] { ran.push_back(2); });
    EXPECT_EQ(host.wakes, 2);
    EXPECT_TRUE(ran.empty());
    model.RunQueued();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));

    IpcClient::Callback late;
    {
        RecordingHost gone;
        WindowModel window(false, gone, Now, Utc);
        window.Poll();
        late = gone.calls[0].callback;
    }
    late(Reply(Status("on")), true);  // the window is gone: nothing runs, nothing crashes
}

}  // namespace
}  // namespace Veridane::Ui
