// App activity on the simulated platform against the stand-in service, with a clock the test
// moves: the sessions the tray reports, the monitored-apps list, uploads and the tray's reopening.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>

#include "core/api/ApiJson.h"
#include "platform/Pipe.h"
#include "platform/Processes.h"
#include "platform/simulated/SimulatedProcesses.h"
#include "tests/unit/agent/AgentFixture.h"

namespace Veridane::Agent::Testing {
namespace {

using Base::DateTimeOffset;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The tray's process id, registered by the fixture with this program's own image path, so reports
// from it are accepted.
constexpr std::uint32_t TrayPid = 2000;
// The tray's creation time: a reporter is matched by pid and creation time together, so the same
// pid with another time is a different process.
constexpr std::uint64_t TrayCreated = 133'000'000'000'000'000;
// A process with another image; its reports must be refused.
constexpr std::uint32_t ForeignPid = 3000;
constexpr const char* OwnImage = "/opt/veridane/Veridane.exe";
constexpr const char* SessionsPath = "/api/device/app-sessions";
constexpr const char* ListPath = "/api/device/monitored-apps";

// Formats n as 32 zero-padded lower-case hex digits, e.g. 10 gives 31 zeros and then "a"; the
// buffer holds the 32 digits and the terminator.
std::string SessionId(int n) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", n);
    return id;
}

// Builds one report as the tray would send it; open marks a session still running, whose end is
// the time of the report.
Core::AppSessionReport Session(int n, std::string app, DateTimeOffset start, DateTimeOffset end, bool open = false) {
    Core::AppSessionReport report;
    report.Id = SessionId(n);
    report.App = std::move(app);
    report.StartedAt = start;
    report.EndedAt = end;
    report.Open = open;
    return report;
}

// Sessions is emplaced even for an empty list, so Apps({}) sends an empty list of sessions rather
// than none and serves to ask for the watch policy alone.
Api::IpcRequest Apps(const std::vector<Core::AppSessionReport>& sessions) {
    Api::IpcRequest request;
    request.Command = "apps";
    request.Sessions.emplace();
    for (const auto& session : sessions) request.Sessions->emplace_back(session);
    return request;
}

// A null identifier is shown as "(null)" so it fails comparisons visibly; without a policy or a
// list the result is empty.
std::vector<std::string> Identifiers(const Api::IpcResponse& reply) {
    std::vector<std::string> ids;
    if (reply.Apps && reply.Apps->Identifiers)
        for (const auto& id : *reply.Apps->Identifiers) ids.push_back(id.value_or("(null)"));
    return ids;
}

// Reads the spool back from the saved app-activity state, not from memory, so tests check what was
// saved; null entries are skipped.
std::vector<Core::SpooledAppSession> Spooled() {
    std::vector<Core::SpooledAppSession> sessions;
    auto state = Core::ConfigStore::LoadAppActivity();
    if (state.Sessions)
        for (const auto& session : *state.Sessions)
            if (session) sessions.push_back(*session);
    return sessions;
}

// The sessions of each upload the stand-in received, in order.
std::vector<std::vector<Api::AppSessionUpload>> Uploads() {
    std::vector<std::vector<Api::AppSessionUpload>> uploads;
    for (const auto& request : StandIn::Get().Requests()) {
        if (request.Path != SessionsPath) continue;
        auto decoded = Api::ApiJson::Decode<Api::AppSessionsRequest>(request.Body);
        // A batch is added for each request to the sessions path even when its body does not
        // decode, so such a request still counts, with size 0.
        auto& batch = uploads.emplace_back();
        if (decoded.Value && decoded.Value->Sessions)
            for (const auto& session : *decoded.Value->Sessions)
                if (session) batch.push_back(*session);
    }
    return uploads;
}

// One size per upload request, in order, e.g. {100, 100, 50} for 250 ready sessions.
std::vector<std::size_t> BatchSizes() {
    std::vector<std::size_t> sizes;
    for (const auto& batch : Uploads()) sizes.push_back(batch.size());
    return sizes;
}

// Counts requests to the path since the test service's last Reset, retries included.
long Asked(const std::string& path) {
    auto requests = StandIn::Get().Requests();
    return std::count_if(requests.begin(), requests.end(), [&](const auto& request) { return request.Path == path; });
}

class AppActivityTest : public AgentTest {
protected:
    // Each test starts with the tray and a foreign process registered, and the service naming
    // notepad and winword with monitoring on and a 300 s poll.
    AppActivityTest() {
        Sim::SimulatedProcesses::Reset();
        Sim::SimulatedProcesses::Add({TrayPid, "Veridane", OwnImage, TrayCreated});
        Sim::SimulatedProcesses::Add({ForeignPid, "spy", "/usr/local/bin/spy.exe", 1});
        MonitoredApps(true, {"notepad.exe", "winword.exe"});
    }
    // The simulated processes are shared by all tests, so they are cleared again here.
    ~AppActivityTest() override { Sim::SimulatedProcesses::Reset(); }

    DateTimeOffset Now() const { return DateTimeOffset::FromUtcTicks(ticks_->load()); }
    // Moves the shared clock that every AppActivity made by Make reads; negative spans set it
    // back.
    void Advance(Base::Ticks span) { ticks_->fetch_add(span.count()); }

    // The clock lambda copies the shared pointer, so it stays valid as long as the AppActivity
    // does and sees every Advance.
    std::unique_ptr<AppActivity> Make(bool dryRun = false) {
        auto ticks = ticks_;
        return std::make_unique<AppActivity>(dryRun, [ticks] { return DateTimeOffset::FromUtcTicks(ticks->load()); });
    }

    // Writes the service's list state, e.g. true and {"a.exe"} give
    // {"monitoredApps":{"version":1,"monitoring":true,"apps":[{"identifier":"a.exe"}],"pollSeconds":300}}.
    static void MonitoredApps(bool monitoring, const std::vector<std::string>& ids, int pollSeconds = 300) {
        std::string apps;
        for (const auto& id : ids) apps += std::string(apps.empty() ? "" : ",") + R"({"identifier":")" + id + R"("})";
        StandIn::Get().SetState(R"({"monitoredApps":{"version":1,"monitoring":)" +
                                std::string(monitoring ? "true" : "false") + R"(,"apps":[)" + apps +
                                R"(],"pollSeconds":)" + std::to_string(pollSeconds) + "}}");
    }

    // Each call makes a new client with the test token and no learned clock skew;
    // ReadinessFollowsTheServicesClock relies on that.
    static Api::ApiClient Client() {
        return Api::ApiClient(StandIn::Get().HttpsUrl(""), std::string("test-token"), std::nullopt, std::nullopt);
    }

    // `count` closed sessions of notepad, a minute each, the first starting two hours ago.
    std::vector<Core::AppSessionReport> Closed(int count, int first = 0) const {
        // Starts are one second apart, so sessions first..first+count-1 are ordered by start; e.g.
        // Closed(3, 5) gives ids 5, 6 and 7.
        std::vector<Core::AppSessionReport> sessions;
        for (int i = 0; i < count; ++i) {
            DateTimeOffset start = Now() - hours(2) + seconds(i);
            sessions.push_back(Session(first + i, "notepad.exe", start, start + minutes(1)));
        }
        return sessions;
    }

    // Searching again from one past each match counts overlapping occurrences too.
    long LoggedTimes(const std::string& text) const {
        std::string log = LogText();
        long times = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++times;
        return times;
    }

    // Starts at the real UTC time, so the stored times look current; shared so that each
    // AppActivity's clock reads it.
    std::shared_ptr<std::atomic<std::int64_t>> ticks_ =
        std::make_shared<std::atomic<std::int64_t>>(Os::Clock::UtcNow().UtcTicks);
};

TEST_F(AppActivityTest, ReportsFromAnotherProgramAreRefusedAndWarnedOnce) {
    auto activity = Make();
    auto api = Client();
    activity->RefreshApps(api, stop_.get_token());
    // Three refusals in a row, which must still leave a single warning in the log.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto reply = activity->Report(Apps(Closed(1)), ForeignPid, Linked());
        EXPECT_FALSE(reply.Ok);
        EXPECT_EQ(reply.Message, "Only the Veridane app can report app activity.");
        EXPECT_FALSE(reply.Status);
        // A foreign sender gets neither the agent's status nor the list of watched apps.
        EXPECT_FALSE(reply.Apps);
    }
    // Even a request without sessions is refused.
    EXPECT_FALSE(activity->Report(Api::IpcRequest{}, ForeignPid, Linked()).Ok);
    // Log lines end in CR LF.
    EXPECT_EQ(LoggedTimes("A program other than the Veridane tray app sent app sessions; ignored.\r\n"), 1);
    EXPECT_TRUE(Spooled().empty());

    // The same report from the tray is taken, so the refusal came from the sender alone.
    auto own = activity->Report(Apps(Closed(1)), TrayPid, Linked());
    EXPECT_TRUE(own.Ok);
    EXPECT_EQ(Spooled().size(), 1u);
}

// Decides by the reporter's image path whether it is this program.
TEST_F(AppActivityTest, OnlyThisProgramsExecutableCountsAsTheTray) {
    struct Case {
        std::optional<std::string> image;
        bool fromThisApp;
    };
    // Expected: case and "." or ".." segments do not matter, but a suffix, another folder or a
    // missing extension makes another program.
    for (const auto& c : std::initializer_list<Case>{
             {OwnImage, true},
             {"/OPT/Veridane/VERIDANE.EXE", true},
             {"/opt/veridane/bin/../Veridane.exe", true},
             {"/opt/veridane/./Veridane.exe", true},
             {"/opt/veridane/Veridane.exe.old", false},
             {"/opt/other/Veridane.exe", false},
             {"/opt/veridane/Veridane", false},
             {std::nullopt, false},  // a process whose path cannot be queried
         }) {
        // Each case registers pid 4000 with that case's image and asks about it.
        Sim::SimulatedProcesses::Add({4000, "Veridane", c.image, 5});
        EXPECT_EQ(AppActivity::FromThisApp(4000), c.fromThisApp) << c.image.value_or("(none)");
    }
    // Pid 0 never counts as this program.
    EXPECT_FALSE(AppActivity::FromThisApp(0));
    EXPECT_FALSE(AppActivity::FromThisApp(4444)) << "no such process";
    // The agent's own process passes as well.
    EXPECT_TRUE(AppActivity::FromThisApp(Platform::Processes::CurrentId()));

    // With the own image unknown there is nothing to compare with, so not even the tray matches.
    Sim::SimulatedProcesses::SetCurrent(1000, std::nullopt);
    EXPECT_FALSE(AppActivity::FromThisApp(TrayPid)) << "the own path cannot be read";
}

// The policy is enabled only when the config is linked, monitoring is on, a list was fetched, the
// service says monitoring and at least one app is chosen.
TEST_F(AppActivityTest, TheWatchPolicyNamesTheAppsOnlyWhileRecording) {
    struct Case {
        const char* name;
        bool linked;
        bool monitoringEnabled;
        bool fetched;
        bool serviceMonitoring;
        std::vector<std::string> ids;
        bool enabled;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"recording", true, true, true, true, {"winword.exe", "notepad.exe"}, true},
             {"not linked", false, true, true, true, {"notepad.exe"}, false},
             {"monitoring off", true, false, true, true, {"notepad.exe"}, false},
             {"no list yet", true, true, false, true, {"notepad.exe"}, false},
             {"subscription inactive", true, true, true, false, {"notepad.exe"}, false},
             {"no apps chosen", true, true, true, true, {}, false},
         }) {
        MonitoredApps(c.serviceMonitoring, c.ids);
        auto activity = Make();
        auto api = Client();
        // Skipping RefreshApps leaves no list at all: the "no list yet" case.
        if (c.fetched) activity->RefreshApps(api, stop_.get_token());
        Core::AgentConfig config = c.linked ? Linked() : Core::AgentConfig{};
        config.MonitoringEnabled = c.monitoringEnabled;
        // An empty report serves to read the policy; it is a success in every case.
        auto reply = activity->Report(Apps({}), TrayPid, config);
        EXPECT_TRUE(reply.Ok) << c.name;
        EXPECT_FALSE(reply.Message) << c.name;
        EXPECT_FALSE(reply.Status) << c.name;
        ASSERT_TRUE(reply.Apps) << c.name;
        EXPECT_EQ(reply.Apps->Enabled, c.enabled) << c.name;
        std::vector<std::string> expected;
        // The identifiers come back sorted whatever order the service gave, as winword before
        // notepad in the first case shows.
        if (c.enabled) expected = {"notepad.exe", "winword.exe"};
        EXPECT_EQ(Identifiers(reply), expected) << c.name;
    }
}

TEST_F(AppActivityTest, TheTraysSessionsAreSpooledWithTheirReporter) {
    auto activity = Make();
    auto api = Client();
    activity->RefreshApps(api, stop_.get_token());
    DateTimeOffset start = Now() - minutes(30);
    // The first session is open and has a mixed-case name; calc.exe is not in the list.
    auto reply = activity->Report(Apps({Session(1, "NotePad.EXE", start, Now(), true),
                                        Session(2, "winword.exe", start, start + minutes(5)),
                                        Session(3, "calc.exe", start, start + minutes(5))}),
                                  TrayPid, Linked());
    // Of the three, only the two monitored sessions are spooled below.
    EXPECT_TRUE(reply.Ok);
    EXPECT_TRUE(reply.Apps->Enabled);

    auto spooled = Spooled();
    ASSERT_EQ(spooled.size(), 2u) << "calc.exe is not monitored";
    EXPECT_EQ(spooled[0].Id, SessionId(1));
    // The name is spooled lower-cased, so it matches the list.
    EXPECT_EQ(spooled[0].App, "notepad.exe");
    EXPECT_TRUE(spooled[0].Open);
    EXPECT_EQ(spooled[0].EndedAt, Now());
    // Each spooled session keeps its reporter's pid and creation time, so Sync can later tell
    // whether that reporter still runs.
    EXPECT_EQ(spooled[0].ReporterPid, TrayPid);
    EXPECT_EQ(spooled[0].ReporterStarted, static_cast<std::int64_t>(TrayCreated));
    EXPECT_EQ(spooled[0].ReportedAt, Now());
    EXPECT_EQ(spooled[1].App, "winword.exe");
    EXPECT_FALSE(spooled[1].Open);

    // Unlinked, the tray's sessions are ignored but the answer is still a success.
    auto unlinked = activity->Report(Apps({Session(9, "notepad.exe", start, Now())}), TrayPid, Core::AgentConfig{});
    // Unlinked, the report still succeeds, but the policy is off and the spool keeps its two
    // sessions.
    EXPECT_TRUE(unlinked.Ok);
    EXPECT_FALSE(unlinked.Apps->Enabled);
    EXPECT_EQ(Spooled().size(), 2u);
}

TEST_F(AppActivityTest, WithMonitoringOffSessionsEndWhenItWasTurnedOff) {
    auto activity = Make();
    auto api = Client();
    activity->RefreshApps(api, stop_.get_token());
    Core::AgentConfig off = Linked();
    off.MonitoringEnabled = false;
    // Monitoring was turned off ten minutes ago.
    off.OffSince = Now() - minutes(10);
    // Session 1 began 30 minutes ago, before monitoring was turned off; session 2 began 5 minutes
    // ago, after it.
    auto reply = activity->Report(Apps({Session(1, "notepad.exe", Now() - minutes(30), Now(), true),
                                        Session(2, "notepad.exe", Now() - minutes(5), Now(), true)}),
                                  TrayPid, off);
    EXPECT_TRUE(reply.Ok);
    EXPECT_FALSE(reply.Apps->Enabled);
    auto spooled = Spooled();
    ASSERT_EQ(spooled.size(), 1u) << "the session that began after monitoring was turned off is dropped";
    EXPECT_EQ(spooled[0].Id, SessionId(1));
    // The kept session is cut at the moment monitoring was turned off and is no longer open.
    EXPECT_EQ(spooled[0].EndedAt, *off.OffSince);
    EXPECT_FALSE(spooled[0].Open);

    off.OffSince.reset();
    (void)activity->Report(Apps({Session(3, "notepad.exe", Now() - minutes(30), Now())}), TrayPid, off);
    EXPECT_EQ(Spooled().size(), 1u) << "without the time it was turned off, nothing is taken";
}

TEST_F(AppActivityTest, TheListIsAskedForAgainAfterItsPeriod) {
    struct Case {
        const char* answer;
        std::int64_t period;
    };
    // Expected periods: a 404 waits an hour, a poll below 60 s or negative gives 60 s, one above
    // 3600 s gives 3600 s, and a missing one gives 300 s.
    for (const auto& c : std::initializer_list<Case>{
             {R"({"status":404,"json":{"error":"Not found."}})", 3600},
             {R"({"json":{"monitoring":true,"apps":[],"pollSeconds":10}})", 60},
             {R"({"json":{"monitoring":true,"apps":[],"pollSeconds":86400}})", 3600},
             {R"({"json":{"monitoring":true,"apps":[],"pollSeconds":-5}})", 60},
             {R"({"json":{"monitoring":true,"apps":[]}})", 300},
         }) {
        // Reset between cases so Asked counts this case's requests only.
        StandIn::Get().Reset();
        StandIn::Get().Script(std::string(R"({"path":"/api/device/monitored-apps","repeat":true,"answers":[)") +
                              c.answer + "]}");
        auto activity = Make();
        auto api = Client();
        activity->Sync(api, Linked(), stop_.get_token());
        EXPECT_EQ(Asked(ListPath), 1) << c.answer;
        // One second short of the period the list is not asked for; at the period exactly it is,
        // e.g. 59 s and then 60 s for a poll of 10 s.
        Advance(seconds(c.period - 1));
        activity->Sync(api, Linked(), stop_.get_token());
        EXPECT_EQ(Asked(ListPath), 1) << c.answer;
        Advance(seconds(1));
        activity->Sync(api, Linked(), stop_.get_token());
        EXPECT_EQ(Asked(ListPath), 2) << c.answer;
    }
}

TEST_F(AppActivityTest, AClockSetBackDoesNotHoldTheListOrTheUploadBack) {
    auto activity = Make();
    auto api = Client();
    // The first Sync fetches the list and records the times of the fetch and of the upload.
    activity->Sync(api, Linked(), stop_.get_token());
    EXPECT_EQ(Asked(ListPath), 1);

    // The list was fetched and the upload made a day "later" than the clock now says.
    Advance(-days(1));
    (void)activity->Report(Apps(Closed(1)), TrayPid, Linked());
    // Both recorded times now lie a day ahead of the clock; they count as due, so the list is
    // fetched and the spooled session sent at once.
    activity->Sync(api, Linked(), stop_.get_token());
    EXPECT_EQ(Asked(ListPath), 2);
    EXPECT_EQ(BatchSizes(), std::vector<std::size_t>{1});
    // Then the periods run from the new times again.
    (void)activity->Report(Apps(Closed(1, 5)), TrayPid, Linked());
    // One second later neither is due again, because the periods now run from the times just
    // recorded; session 5 stays in the spool.
    Advance(seconds(1));
    activity->Sync(api, Linked(), stop_.get_token());
    EXPECT_EQ(Asked(ListPath), 2);
    EXPECT_EQ(BatchSizes(), std::vector<std::size_t>{1});
}

TEST_F(AppActivityTest, ANotFoundListIsCachedEmptyAndInactive) {
    // Only a 404 without a body.
    StandIn::Get().Script(R"({"path":"/api/device/monitored-apps","answers":[{"status":404}]})");
    auto activity = Make();
    auto api = Client();
    activity->RefreshApps(api, stop_.get_token());
    auto apps = Core::ConfigStore::LoadAppActivity().Apps;
    ASSERT_TRUE(apps);
    EXPECT_FALSE(apps->Monitoring);
    // An empty list that is present, not a missing one.
    EXPECT_EQ(apps->Identifiers, Core::List<std::string>(std::in_place));
    // A 404 waits an hour before the list is asked for again.
    EXPECT_EQ(apps->PollSeconds, 3600);
    EXPECT_EQ(apps->FetchedAt, Now());
    EXPECT_TRUE(Logged("No monitored apps are chosen for Windows\r\n"));
}

TEST_F(AppActivityTest, IdentifiersAreTrimmedLowerCasedAndDistinct) {
    // 255 UTF-16 units is the longest file name there is; one more cannot name a program.
    std::string longest = std::string(250, 'l') + "\u00e9.exe";  // 256 bytes
    // 256 bytes and 256 UTF-16 units, one unit too many, so it is dropped; longest is also 256
    // bytes but only 255 units (é is two bytes and one unit), so the limit counts units.
    std::string tooLong = std::string(252, 'x') + ".exe";
    // A duplicate after trimming and lower-casing, an empty and a blank identifier, a null one, an
    // entry without one and a null entry must all be dropped.
    StandIn::Get().SetState(R"({"monitoredApps":{"monitoring":true,"pollSeconds":300,"apps":[
        {"identifier":" Notepad.EXE\t"},{"identifier":"notepad.exe"},{"identifier":""},{"identifier":"   "},
        {"identifier":null},{},null,{"identifier":"Zed.exe"},{"identifier":"calc.exe"},
        {"identifier":")" + longest + R"("},{"identifier":")" + tooLong + R"("}]}})");
    auto activity = Make();
    auto api = Client();
    activity->RefreshApps(api, stop_.get_token());
    auto apps = Core::ConfigStore::LoadAppActivity().Apps;
    ASSERT_TRUE(apps);
    ASSERT_TRUE(apps->Identifiers);
    // Distinct and sorted: calc, the long l-name, notepad, zed.
    std::vector<std::string> expected{"calc.exe", longest, "notepad.exe", "zed.exe"};
    EXPECT_EQ(*apps->Identifiers, std::vector<std::optional<std::string>>(expected.begin(), expected.end()));
    // The tray gets the same list as was saved.
    EXPECT_EQ(Identifiers(activity->Report(Apps({}), TrayPid, Linked())), expected);
}

// However many identifiers the service names, the tray's answer stays one pipe line: the list is
// cut, in its order, where the next one would no longer fit (escapes counted).
TEST_F(AppActivityTest, AListTooLongForThePipeIsCutToWhatFits) {
    // The second stem uses two-byte characters, which may be escaped when encoded; the limit must
    // hold either way.
    for (const char* stem : {"app-", "\u00e9\u00e8-"}) {
        std::vector<std::string> ids;
        for (int i = 0; i < 5000; ++i) {
            char number[8];
            std::snprintf(number, sizeof number, "%04d", i);
            // Each id is the stem, four digits, twenty x and ".exe", e.g.
            // "app-0000xxxxxxxxxxxxxxxxxxxx.exe", 32 bytes for the first stem.
            ids.push_back(stem + std::string(number) + std::string(20, 'x') + ".exe");
        }
        MonitoredApps(true, ids);
        auto activity = Make();
        auto api = Client();
        activity->RefreshApps(api, stop_.get_token());
        Api::IpcResponse reply = activity->Report(Apps({}), TrayPid, Linked());
        std::vector<std::string> kept = Identifiers(reply);
        ASSERT_GT(kept.size(), 100u) << stem;
        EXPECT_LT(kept.size(), ids.size()) << stem;
        // The last 28 characters are the digits 0000, the twenty x and ".exe": the list is cut at
        // its end, and id number 0 is kept.
        EXPECT_EQ(kept.front().substr(kept.front().size() - 28), "0000xxxxxxxxxxxxxxxxxxxx.exe") << "the first ones stay";
        // The encoded reply, with one byte more for the end of the line, stays under the pipe's
        // line limit.
        EXPECT_LT(Api::ApiJson::Encode(reply).size() + 1, Platform::Pipe::LineLimit) << stem;
    }
}

TEST_F(AppActivityTest, AChangedListIsLoggedOnceAndAnEqualOneOnlySaved) {
    struct Case {
        bool monitoring;
        std::vector<std::string> ids;
        const char* line;
    };
    // One AppActivity for all cases, so each refresh compares with the list the case before left.
    auto activity = Make();
    auto api = Client();
    for (const auto& c : std::initializer_list<Case>{
             {true, {"notepad.exe"}, "1 monitored app is chosen for Windows\r\n"},
             {true, {"notepad.exe", "calc.exe"}, "2 monitored apps are chosen for Windows\r\n"},
             {false, {"notepad.exe", "calc.exe"},
              "2 monitored apps are chosen for Windows; the subscription is inactive, so none are recorded\r\n"},
             {false, {}, "No monitored apps are chosen for Windows\r\n"},
         }) {
        MonitoredApps(c.monitoring, c.ids);
        activity->RefreshApps(api, stop_.get_token());
        EXPECT_EQ(LoggedTimes(c.line), 1) << c.line;

        // A minute later the same list comes again.
        Advance(minutes(1));
        activity->RefreshApps(api, stop_.get_token());
        EXPECT_EQ(LoggedTimes(c.line), 1) << "an equal list is not logged again: " << c.line;
        // The equal list is saved anyway, with the new fetch time.
        EXPECT_EQ(Core::ConfigStore::LoadAppActivity().Apps->FetchedAt, Now()) << "but it is saved";
    }
}

TEST_F(AppActivityTest, AFailedListFetchChangesNothingAndIsTriedAtTheNextSync) {
    // A server error, a refused token, a dropped connection and a body whose monitoring is a
    // string all count as failures.
    for (const char* answer : {R"({"status":500})", R"({"status":401})", R"({"drop":"before"})",
                               R"({"json":{"monitoring":"yes"}})"}) {
        StandIn::Get().Reset();
        MonitoredApps(true, {"notepad.exe"});
        auto activity = Make();
        auto api = Client();
        activity->RefreshApps(api, stop_.get_token());
        // The list fetched while the service still answered normally.
        auto before = Core::ConfigStore::LoadAppActivity().Apps;

        StandIn::Get().Script(std::string(R"({"path":"/api/device/monitored-apps","repeat":true,"answers":[)") +
                              answer + "]}");
        // Five minutes is the 300 s poll period, so this Sync asks for the list.
        Advance(minutes(5));
        activity->Sync(api, Linked(), stop_.get_token());
        long asked = Asked(ListPath);
        Advance(seconds(1));
        activity->Sync(api, Linked(), stop_.get_token());
        // A failure does not start a new period: one second later the list is asked for again.
        EXPECT_GT(Asked(ListPath), asked) << "due again at once: " << answer;
        auto after = Core::ConfigStore::LoadAppActivity().Apps;
        ASSERT_TRUE(after) << answer;
        EXPECT_EQ(after->FetchedAt, before->FetchedAt) << answer;
        EXPECT_EQ(after->Identifiers, before->Identifiers) << answer;
        // The list kept from before still enables recording.
        EXPECT_TRUE(activity->Report(Apps({}), TrayPid, Linked()).Apps->Enabled) << answer;
    }
}

TEST_F(AppActivityTest, UploadsGoInBatchesOfAHundredAtMostThreeAtATime) {
    struct Case {
        int ready;
        std::vector<std::size_t> batches;
        std::size_t left;
    };
    // Expected: at most three batches of 100 in one upload, and the rest waits for the next upload
    // 300 s later.
    for (const auto& c : std::initializer_list<Case>{
             {250, {100, 100, 50}, 0},
             {350, {100, 100, 100}, 50},
             {100, {100}, 0},
             {1, {1}, 0},
         }) {
        // A data folder of its own for each case, so no spool is carried over from the case
        // before.
        TempDir data;
        ScopedEnv dataDir("VD_DATA_DIR", data.String());
        StandIn::Get().Reset();
        MonitoredApps(true, {"notepad.exe"});
        auto activity = Make();
        auto api = Client();
        activity->RefreshApps(api, stop_.get_token());
        auto sessions = Closed(c.ready);
        // Reported newest first, so the upload must order them by start itself.
        std::reverse(sessions.begin(), sessions.end());
        (void)activity->Report(Apps(sessions), TrayPid, Linked());

        activity->Sync(api, Linked(), stop_.get_token());
        EXPECT_EQ(BatchSizes(), c.batches) << c.ready;
        EXPECT_EQ(Spooled().size(), c.left) << c.ready;
        // Oldest first: each batch continues where the one before stopped.
        int expected = 0;
        for (const auto& batch : Uploads())
            for (const auto& upload : batch) EXPECT_EQ(upload.EventId, SessionId(expected++)) << c.ready;

        // 299 s later nothing is sent; at 300 s what was left goes, e.g. the last 50 of 350.
        Advance(seconds(299));
        activity->Sync(api, Linked(), stop_.get_token());
        EXPECT_EQ(BatchSizes().size(), c.batches.size()) << "no upload within 300 s: " << c.ready;
        Advance(seconds(1));
        activity->Sync(api, Linked(), stop_.get_token());
        EXPECT_EQ(BatchSizes().size(), c.batches.size() + (c.left ? 1 : 0)) << c.ready;
        EXPECT_TRUE(Spooled().empty()) << c.ready;
    }
}

TEST_F(AppActivityTest, AnUploadCarriesEachSessionAsSpooled) {
    auto activity = Make();
    auto api = Client();
    activity->RefreshApps(api, stop_.get_token());
    // The start carries an offset of 120 minutes, which the upload keeps in its time stamp.
    DateTimeOffset start = DateTimeOffset::FromUtcTicks((Now() - hours(1)).UtcTicks, 120);
    (void)activity->Report(Apps({Session(7, "WinWord.exe", start, start + minutes(3) + Base::Ticks(1234567))}), TrayPid,
                           Linked());
    activity->Upload(api, stop_.get_token());
    auto requests = StandIn::Get().Requests();
    auto sent = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.Path == SessionsPath; });
    ASSERT_NE(sent, requests.end());
    EXPECT_EQ(sent->Method, "POST");
    EXPECT_EQ(sent->Header("Authorization"), "Bearer test-token");
    // The app is sent lower-cased, under the id the tray gave it, with precision "exact".
    std::string expected = R"({"sessions":[{"eventId":")" + SessionId(7) +
                           R"(","appIdentifier":"winword.exe","startedAt":")" + Base::FormatIso8601(start) +
                           R"(","endedAt":")" + Base::FormatIso8601(start + minutes(3) + Base::Ticks(1234567)) +
                           R"(","precision":"exact"}]})";
    EXPECT_EQ(sent->Body, expected);
    EXPECT_TRUE(Logged("Uploaded 1 app session (1 new)\r\n"));
}

TEST_F(AppActivityTest, AFailedUploadKeepsTheBatchAndARefusedOneDropsIt) {
    struct Case {
        const char* answer;
        std::vector<std::size_t> batches;  // for a failure: what every attempt sent
        std::size_t left;
        const char* line;
    };
    // Expected: a server error, a dropped connection or a refused token keep the batch, so 150
    // stay; a 400 drops the first 100 and the next 50 are then sent.
    for (const auto& c : std::initializer_list<Case>{
             {R"({"status":500,"json":{"error":"Try later."}})", {100}, 150, nullptr},
             {R"({"drop":"before"})", {100}, 150, nullptr},
             {R"({"status":401})", {100}, 150, nullptr},
             {R"({"status":400,"json":{"error":"Bad sessions."}})", {100, 50}, 0,
              "The server refused 100 app sessions (Bad sessions.); dropping them\r\n"},
         }) {
        TempDir data;
        ScopedEnv dataDir("VD_DATA_DIR", data.String());
        StandIn::Get().Reset();
        MonitoredApps(true, {"notepad.exe"});
        auto activity = Make();
        auto api = Client();
        activity->RefreshApps(api, stop_.get_token());
        (void)activity->Report(Apps(Closed(150)), TrayPid, Linked());
        // A failing answer repeats, so every try fails; the refusal is scripted once, and later
        // requests get the service's normal answer.
        bool fails = c.left != 0;
        StandIn::Get().Script(std::string(R"({"path":"/api/device/app-sessions","repeat":)") +
                              (fails ? "true" : "false") + R"(,"answers":[)" + c.answer + "]}");

        activity->Upload(api, stop_.get_token());
        auto sizes = BatchSizes();
        if (fails) {
            // The HTTP client may try a dropped request once more on a new connection.
            ASSERT_FALSE(sizes.empty()) << c.answer;
            // Every attempt sends the same batch, starting with the oldest session.
            for (const auto& batch : Uploads()) EXPECT_EQ(batch.front().EventId, SessionId(0)) << c.answer;
            EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 100u), static_cast<long>(sizes.size())) << c.answer;
        } else {
            EXPECT_EQ(sizes, c.batches) << c.answer;
        }
        EXPECT_EQ(Spooled().size(), c.left) << c.answer;
        if (c.line) {
            EXPECT_TRUE(Logged(c.line)) << c.answer;
        }
    }
}

TEST_F(AppActivityTest, SessionsTooOldForTheServerAreDroppedBeforeUpload) {
    auto activity = Make();
    auto api = Client();
    activity->RefreshApps(api, stop_.get_token());
    (void)activity->Report(Apps(Closed(2)), TrayPid, Linked());
    // The service answers 503 from now on, so nothing leaves the spool.
    StandIn::Get().Script(R"({"path":"/api/device/app-sessions","repeat":true,"answers":[{"status":503}]})");
    // The first one started exactly 34 days before: still kept.
    Advance(days(34) - hours(2));
    activity->Upload(api, stop_.get_token());
    EXPECT_EQ(Spooled().size(), 2u);
    EXPECT_FALSE(Logged("Dropped"));

    // Reset also clears the 503 script, so uploads succeed again.
    StandIn::Get().Reset();
    (void)activity->Report(Apps(Closed(1, 10)), TrayPid, Linked());
    // Two seconds later sessions 0 and 1 are 34 days and 2 s and 1 s old, too old; session 10
    // started two hours ago and goes.
    Advance(seconds(2));
    activity->Upload(api, stop_.get_token());
    EXPECT_TRUE(Logged("Dropped 2 app sessions too old for the server to accept\r\n"));
    ASSERT_EQ(Uploads().size(), 1u);
    ASSERT_EQ(Uploads()[0].size(), 1u);
    EXPECT_EQ(Uploads()[0][0].EventId, SessionId(10));
    EXPECT_TRUE(Spooled().empty());
}

TEST_F(AppActivityTest, ReadinessFollowsTheServicesClock) {
    // The service's clock is ten minutes behind: a session that ended two minutes ago ends
    // eight minutes after the service's now, later than the four it takes.
    StandIn::Get().Script(R"({"path":"/api/device/monitored-apps","repeat":true,
        "answers":[{"json":{"monitoring":true,"apps":[{"identifier":"notepad.exe"}],"pollSeconds":300},
                    "dateOffsetSeconds":-600}]})");
    auto activity = Make();
    auto api = Client();
    // The list answer's date is ten minutes behind, which gives this client its clock skew.
    activity->RefreshApps(api, stop_.get_token());
    (void)activity->Report(Apps({Session(1, "notepad.exe", Now() - minutes(20), Now() - minutes(2))}), TrayPid, Linked());
    activity->Upload(api, stop_.get_token());
    EXPECT_TRUE(Uploads().empty());

    // A new client has no skew, so the same session is ready by the local clock.
    auto fresh = Client();
    activity->Upload(fresh, stop_.get_token());
    EXPECT_EQ(BatchSizes(), std::vector<std::size_t>{1}) << "a client without a skew uses the local clock";
}

TEST_F(AppActivityTest, FlushSendsOpenSessionsToo) {
    auto activity = Make();
    auto api = Client();
    activity->RefreshApps(api, stop_.get_token());
    (void)activity->Report(Apps({Session(1, "notepad.exe", Now() - minutes(10), Now(), true),
                                 Session(2, "notepad.exe", Now() - minutes(20), Now() - minutes(15))}),
                           TrayPid, Linked());
    // Upload sends the closed session only.
    activity->Upload(api, stop_.get_token());
    EXPECT_EQ(BatchSizes(), std::vector<std::size_t>{1}) << "an open session waits";

    // Flush sends the open one too and leaves the spool empty.
    activity->Flush(api, stop_.get_token());
    ASSERT_EQ(BatchSizes(), (std::vector<std::size_t>{1, 1}));
    EXPECT_EQ(Uploads()[1][0].EventId, SessionId(1));
    EXPECT_TRUE(Spooled().empty());
}

TEST_F(AppActivityTest, SyncGivesUpSessionsWhoseReporterIsGone) {
    constexpr std::uint32_t OtherTray = 2100;
    // A second tray with the same image but another creation time.
    Sim::SimulatedProcesses::Add({OtherTray, "Veridane", OwnImage, TrayCreated + 1});
    auto activity = Make();
    auto api = Client();
    activity->RefreshApps(api, stop_.get_token());
    (void)activity->Report(Apps({Session(1, "notepad.exe", Now() - minutes(10), Now(), true)}), TrayPid, Linked());
    (void)activity->Report(Apps({Session(2, "notepad.exe", Now() - minutes(10), Now(), true)}), OtherTray, Linked());
    // The second tray exits, leaving its session open in the spool.
    Sim::SimulatedProcesses::Remove(OtherTray);

    // Sync sends the open session whose reporter is gone and keeps the one whose reporter still
    // runs.
    activity->Sync(api, Linked(), stop_.get_token());
    ASSERT_EQ(Uploads().size(), 1u);
    ASSERT_EQ(Uploads()[0].size(), 1u);
    EXPECT_EQ(Uploads()[0][0].EventId, SessionId(2));
    auto spooled = Spooled();
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_TRUE(spooled[0].Open) << "its reporter still runs";
}

TEST_F(AppActivityTest, AReporterIsAliveOnlyWithItsOwnCreationTime) {
    Sim::SimulatedProcesses::Add({5000, "Veridane", OwnImage, 42});
    Sim::SimulatedProcesses::Add({5001, "Veridane", OwnImage, 43});
    // 5001 still exists but has exited.
    Sim::SimulatedProcesses::Exit(5001, 0);
    struct Case {
        std::uint32_t pid;
        std::int64_t started;
        bool alive;
    };
    // Alive only with the right pid and its own creation time: a wrong or zero time, an exited
    // process and an unknown pid all fail.
    for (auto [pid, started, alive] : std::initializer_list<Case>{
             {5000, 42, true}, {5000, 41, false}, {5000, 0, false}, {5001, 43, false}, {5999, 42, false}})
        EXPECT_EQ(AppActivity::ReporterAlive(pid, started), alive) << pid << " " << started;
}

// Reopening waits for 180 s without a report and leaves at least 600 s between attempts.
TEST_F(AppActivityTest, TheTrayIsOpenedAgainAfterThreeMinutesOfSilenceAndNotWithinTenMinutes) {
    auto activity = Make();
    auto api = Client();
    activity->RefreshApps(api, stop_.get_token());
    DateTimeOffset start = Now();
    auto launches = [] { return Sim::SimulatedSessions::Launches().size(); };

    // The clock has not moved since Make, so 179 s counts from the agent's start.
    activity->ReopenTray(Linked(), start + seconds(179));
    EXPECT_EQ(launches(), 0u) << "the agent's start counts as a report";
    // Exactly 180 s of silence is enough.
    activity->ReopenTray(Linked(), start + seconds(180));
    ASSERT_EQ(launches(), 1u);
    EXPECT_EQ(Sim::SimulatedSessions::Launches()[0].CommandLine, std::string("\"") + OwnImage + "\" --tray");
    EXPECT_TRUE(Logged("Opened the tray app again, since it records monitored apps\r\n"));
    // 779 s is 599 s after the first start, too soon for another.
    activity->ReopenTray(Linked(), start + seconds(779));
    EXPECT_EQ(launches(), 1u);

    // A failed start is not tried again within the period either.
    Sim::SimulatedSessions::SetCreationError(5);
    // 780 s is 600 s after the first start; this attempt fails with creation error 5.
    activity->ReopenTray(Linked(), start + seconds(780));
    Sim::SimulatedSessions::SetCreationError(0);
    // 1379 s is 599 s after the failed attempt, so a failure counts as a start.
    activity->ReopenTray(Linked(), start + seconds(1379));
    EXPECT_EQ(launches(), 1u);
    // 1380 s is 600 s after the failed attempt.
    activity->ReopenTray(Linked(), start + seconds(1380));
    EXPECT_EQ(launches(), 2u);

    // A report starts the silence again.
    Advance(seconds(3000));
    (void)activity->Report(Apps({}), TrayPid, Linked());
    // Silence now counts from the report just made: 179 s is too soon, 180 s enough.
    activity->ReopenTray(Linked(), Now() + seconds(179));
    EXPECT_EQ(launches(), 2u);
    activity->ReopenTray(Linked(), Now() + seconds(180));
    EXPECT_EQ(launches(), 3u);
}

TEST_F(AppActivityTest, AClockSetBackDoesNotHoldTheTraysReopeningBack) {
    auto launches = [] { return Sim::SimulatedSessions::Launches().size(); };
    {
        // The last report lies ahead of the clock: the silence counts as long enough.
        auto activity = Make();
        auto api = Client();
        activity->RefreshApps(api, stop_.get_token());
        (void)activity->Report(Apps({}), TrayPid, Linked());
        // The last report now lies a day ahead of the clock.
        Advance(-days(1));
        activity->ReopenTray(Linked(), Now());
        EXPECT_EQ(launches(), 1u);
    }
    // The last start lies ahead of the clock: the ten minutes between starts count as passed.
    Advance(days(1));
    // A new AppActivity, with no start and a report recorded at its creation.
    auto activity = Make();
    auto api = Client();
    activity->RefreshApps(api, stop_.get_token());
    // The first start of this AppActivity; it will lie ahead once the clock goes back.
    activity->ReopenTray(Linked(), Now() + seconds(180));
    ASSERT_EQ(launches(), 2u);
    // Back a day, so that start lies a day in the future.
    Advance(-days(1));
    (void)activity->Report(Apps({}), TrayPid, Linked());
    activity->ReopenTray(Linked(), Now() + seconds(179));
    EXPECT_EQ(launches(), 2u) << "the silence still counts from the last report";
    activity->ReopenTray(Linked(), Now() + seconds(180));
    EXPECT_EQ(launches(), 3u);
}

// Sync reads the time before its requests; a report that comes while they run is no clock set
// back, and the tray that sent it is not started again.
TEST_F(AppActivityTest, AReportDuringSyncKeepsTheTrayFromBeingOpenedAgain) {
    // A report that arrives while Sync's request is held must count as the latest.
    auto activity = Make();
    auto api = Client();
    // The list request is held at the service until it is released.
    StandIn::Get().Script(R"({"path":"/api/device/monitored-apps","answers":[{"hold":"list",
        "json":{"version":1,"monitoring":true,"apps":[{"identifier":"notepad.exe"}],"pollSeconds":300}}]})");
    // 200 s after Make, beyond the 180 s of silence, so this Sync would reopen the tray.
    Advance(seconds(200));
    std::thread syncer([&] { activity->Sync(api, Linked(), stop_.get_token()); });
    // Blocks until the list request is held at the service.
    bool held = StandIn::Get().WaitHeld("list");
    if (held) {
        // One second later, with the request in flight, the tray reports.
        Advance(seconds(1));
        (void)activity->Report(Apps({}), TrayPid, Linked());
    }
    // Released and joined before the assert, so the thread is always joined.
    StandIn::Get().Release("list");
    syncer.join();
    ASSERT_TRUE(held);
    EXPECT_TRUE(Sim::SimulatedSessions::Launches().empty());
    // 180 s after that report the silence is long enough.
    Advance(seconds(180));
    activity->Sync(api, Linked(), stop_.get_token());
    EXPECT_EQ(Sim::SimulatedSessions::Launches().size(), 1u) << "three minutes after that report it is";
}

TEST_F(AppActivityTest, TheTrayIsNotOpenedAgainWhenNothingIsRecordedOrInADryRun) {
    Core::AgentConfig off = Linked();
    off.MonitoringEnabled = false;
    struct Case {
        const char* name;
        bool dryRun;
        Core::AgentConfig config;
        std::vector<std::string> ids;
    };
    // Each case lacks one thing needed to record: a real run, monitoring, a link or an app to
    // watch.
    for (const auto& c : std::initializer_list<Case>{
             {"dry run", true, Linked(), {"notepad.exe"}},
             {"monitoring off", false, off, {"notepad.exe"}},
             {"not linked", false, Core::AgentConfig{}, {"notepad.exe"}},
             {"no apps", false, Linked(), {}},
         }) {
        MonitoredApps(true, c.ids);
        auto activity = Make(c.dryRun);
        auto api = Client();
        activity->RefreshApps(api, stop_.get_token());
        // An hour on, far beyond the silence, and still no start.
        activity->ReopenTray(c.config, Now() + hours(1));
        EXPECT_TRUE(Sim::SimulatedSessions::Launches().empty()) << c.name;
    }
}

TEST_F(AppActivityTest, SyncOpensTheTrayAgainWhenItFellSilent) {
    auto activity = Make();
    auto api = Client();
    // Just after Make the tray has not been silent long enough.
    activity->Sync(api, Linked(), stop_.get_token());
    EXPECT_TRUE(Sim::SimulatedSessions::Launches().empty());
    Advance(seconds(180));
    activity->Sync(api, Linked(), stop_.get_token());
    EXPECT_EQ(Sim::SimulatedSessions::Launches().size(), 1u);
}

TEST_F(AppActivityTest, ClearEmptiesTheSpoolAndTheList) {
    auto activity = Make();
    auto api = Client();
    activity->RefreshApps(api, stop_.get_token());
    (void)activity->Report(Apps(Closed(3)), TrayPid, Linked());
    activity->Clear();
    auto state = Core::ConfigStore::LoadAppActivity();
    // The saved list is gone and the spool is present but empty.
    EXPECT_FALSE(state.Apps);
    ASSERT_TRUE(state.Sessions);
    EXPECT_TRUE(state.Sessions->empty());
    // With no list in memory the policy is off.
    EXPECT_FALSE(activity->Report(Apps({}), TrayPid, Linked()).Apps->Enabled);
    activity->Upload(api, stop_.get_token());
    EXPECT_TRUE(Uploads().empty());
}

TEST_F(AppActivityTest, LoadTakesTheStoredSpool) {
    {
        // The first AppActivity saves its list and two sessions, then is destroyed.
        auto first = Make();
        auto api = Client();
        first->RefreshApps(api, stop_.get_token());
        (void)first->Report(Apps(Closed(2)), TrayPid, Linked());
    }
    auto second = Make();
    // Load reads both the spool and the list from the data folder.
    second->Load();
    // Enabled, so the list was loaded as well.
    EXPECT_TRUE(second->Report(Apps({}), TrayPid, Linked()).Apps->Enabled);
    auto api = Client();
    second->Upload(api, stop_.get_token());
    EXPECT_EQ(BatchSizes(), std::vector<std::size_t>{2});
}

TEST_F(AppActivityTest, AFailedSaveIsLoggedAndTheSpoolKeptInMemory) {
    auto activity = Make();
    auto api = Client();
    activity->RefreshApps(api, stop_.get_token());
    // A data folder below a plain file cannot be made.
    WriteFile(dataDir_ / "blocker", "");
    // The data folder now lies below a plain file, so every save fails.
    ScopedEnv blocked("VD_DATA_DIR", dataDir_ / "blocker" + "/data");
    auto reply = activity->Report(Apps(Closed(2)), TrayPid, Linked());
    // The report still succeeds; only the save fails.
    EXPECT_TRUE(reply.Ok);
    EXPECT_TRUE(Logged("Could not save app-activity.json: "));
    activity->Upload(api, stop_.get_token());
    // Both sessions are sent from memory.
    EXPECT_EQ(BatchSizes(), std::vector<std::size_t>{2});
}

TEST_F(AppActivityTest, HostileReportsTakeNothingUnsound) {
    auto activity = Make();
    auto api = Client();
    activity->RefreshApps(api, stop_.get_token());
    DateTimeOffset now = Now();
    // The latest instant there is.
    DateTimeOffset farFuture = DateTimeOffset::FromUtcTicks(DateTimeOffset::MaxTicks);
    struct Case {
        const char* name;
        Core::AppSessionReport session;
    };
    auto longId = Session(1, "notepad.exe", now - hours(1), now);
    longId.Id = std::string(10'000, 'a');
    auto upperId = Session(1, "notepad.exe", now - hours(1), now);
    // Ids must be lower-case hex, as SessionId gives them; six upper-case digits make it unfit.
    upperId.Id = "ABCDEF" + SessionId(1).substr(6);
    auto nullApp = Session(1, "notepad.exe", now - hours(1), now);
    nullApp.App.reset();
    // Each case is answered with success but spools nothing.
    for (const auto& c : std::initializer_list<Case>{
             {"negative duration", Session(1, "notepad.exe", now - minutes(10), now - minutes(20))},
             {"zero duration", Session(1, "notepad.exe", now - minutes(10), now - minutes(10))},
             {"ends far in the future", Session(1, "notepad.exe", now - minutes(10), farFuture)},
             {"entirely in the future", Session(1, "notepad.exe", now + days(400), now + days(401))},
             {"starts at the first instant", Session(1, "notepad.exe", DateTimeOffset::MinValue(), now)},
             {"longer than a day", Session(1, "notepad.exe", now - hours(25), now)},
             {"a long id", longId},
             {"an upper-case id", upperId},
             {"no app", nullApp},
             {"an app of 10,000 characters", Session(1, std::string(10'000, 'n'), now - hours(1), now)},
         }) {
        auto reply = activity->Report(Apps({c.session}), TrayPid, Linked());
        EXPECT_TRUE(reply.Ok) << c.name;
        EXPECT_TRUE(Spooled().empty()) << c.name;
    }
    // Three null sessions, each skipped without failing the report.
    Api::IpcRequest nulls;
    nulls.Command = "apps";
    nulls.Sessions.emplace(3);
    EXPECT_TRUE(activity->Report(nulls, TrayPid, Linked()).Ok);
    EXPECT_TRUE(Spooled().empty());
}

TEST_F(AppActivityTest, AHundredThousandSessionsLeaveTheTwoThousandLatest) {
    auto activity = Make();
    auto api = Client();
    activity->RefreshApps(api, stop_.get_token());
    std::vector<Core::AppSessionReport> flood;
    flood.reserve(100'000);
    for (int i = 0; i < 100'000; ++i) {
        // Starts one second apart, the first 20 days ago, so none are too old for the server.
        DateTimeOffset start = Now() - days(20) + seconds(i);
        flood.push_back(Session(i, "notepad.exe", start, start + seconds(5)));
    }
    auto reply = activity->Report(Apps(flood), TrayPid, Linked());
    EXPECT_TRUE(reply.Ok);
    auto spooled = Spooled();
    ASSERT_EQ(spooled.size(), 2000u);
    // Only the 2000 latest, 98000 to 99999, are kept, saved newest first.
    EXPECT_EQ(spooled.front().Id, SessionId(99'999));
    EXPECT_EQ(spooled.back().Id, SessionId(98'000));

    activity->Upload(api, stop_.get_token());
    // One upload sends three batches of 100, the oldest kept first.
    EXPECT_EQ(BatchSizes(), (std::vector<std::size_t>{100, 100, 100}));
    EXPECT_EQ(Uploads()[0][0].EventId, SessionId(98'000)) << "the oldest kept go first";
}

// Reports from several trays, uploads and flushes at once: every session reaches the service
// exactly once.
TEST_F(AppActivityTest, ConcurrentReportsAndUploadsLoseNothing) {
    auto activity = Make();
    auto setup = Client();
    activity->RefreshApps(setup, stop_.get_token());
    constexpr int Reporters = 4;
    // 4 reporters of 60 each send ids 0 to 239, each exactly once.
    constexpr int PerReporter = 60;
    std::atomic<int> refused{0};
    std::atomic<bool> reporting{true};
    std::vector<std::thread> threads;
    for (int r = 0; r < Reporters; ++r) {
        threads.emplace_back([&, r] {
            for (int i = 0; i < PerReporter; ++i) {
                if (!activity->Report(Apps(Closed(1, r * PerReporter + i)), TrayPid, Linked()).Ok) ++refused;
            }
        });
    }
    // Uploads without pause while the reporters run, so uploads overlap reports.
    std::thread uploader([&] {
        auto api = Client();
        while (reporting) activity->Upload(api, stop_.get_token());
    });
    for (auto& thread : threads) thread.join();
    reporting = false;
    uploader.join();
    auto api = Client();
    // Up to ten flushes, stopping once the spool is empty, send whatever the uploader left.
    for (int i = 0; i < 10 && !Spooled().empty(); ++i) activity->Flush(api, stop_.get_token());

    EXPECT_EQ(refused.load(), 0);
    EXPECT_TRUE(Spooled().empty());
    // A multiset so that a session sent twice shows as a count of 2.
    std::multiset<std::string> sent;
    for (const auto& batch : Uploads())
        for (const auto& upload : batch) sent.insert(upload.EventId.value_or(""));
    EXPECT_EQ(sent.size(), static_cast<std::size_t>(Reporters * PerReporter));
    for (int n = 0; n < Reporters * PerReporter; ++n) EXPECT_EQ(sent.count(SessionId(n)), 1u) << n;
}

// A report and a Clear while Sync's upload waits for its answer: the upload removes what it
// sent and puts back nothing it saw before the Clear.
TEST_F(AppActivityTest, ClearDuringSyncAndReportsLeavesAnEmptySpool) {
    auto activity = Make();
    auto api = Client();
    activity->RefreshApps(api, stop_.get_token());
    (void)activity->Report(Apps(Closed(3)), TrayPid, Linked());
    // Still open, so the upload leaves it in the spool.
    (void)activity->Report(Apps({Session(50, "notepad.exe", Now() - minutes(10), Now(), true)}), TrayPid, Linked());
    // The upload is held at the service, which then accepts the three sessions.
    StandIn::Get().Script(R"({"path":"/api/device/app-sessions","answers":[
        {"hold":"upload","json":{"accepted":3,"ignored":0,"monitoring":true}}]})");
    std::thread syncer([&] { activity->Sync(api, Linked(), stop_.get_token()); });
    bool held = StandIn::Get().WaitHeld("upload");
    // While the upload waits, a new session is reported and everything cleared.
    if (held) {
        (void)activity->Report(Apps(Closed(1, 60)), TrayPid, Linked());
        activity->Clear();
    }
    StandIn::Get().Release("upload");
    syncer.join();
    ASSERT_TRUE(held);
    // Only the three closed sessions were sent: the open one and the one reported during the hold
    // never left.
    EXPECT_EQ(BatchSizes(), std::vector<std::size_t>{3});
    auto state = Core::ConfigStore::LoadAppActivity();
    EXPECT_FALSE(state.Apps);
    // Neither the open session nor the one reported during the hold was put back after the Clear.
    EXPECT_TRUE(state.Sessions && state.Sessions->empty());
    EXPECT_FALSE(activity->Report(Apps({}), TrayPid, Linked()).Apps->Enabled) << "no list in memory either";
    activity->Flush(api, stop_.get_token());
    EXPECT_EQ(BatchSizes(), std::vector<std::size_t>{3}) << "no session left in memory to send";
}

class AppsCommandTest : public AppActivityTest {
protected:
    // Saves a linked config and starts the agent in a dry run.
    void StartAgent() {
        Core::ConfigStore::Save(Linked());
        agent_ = MakeAgent(true);
        agent_->Start();
        auto api = Client();
        // The list is fetched directly, so the command does not have to wait for the agent's
        // cycle.
        agent_->AppActivity.RefreshApps(api, stop_.get_token());
    }
    std::unique_ptr<MonitorAgent> agent_;
};

TEST_F(AppsCommandTest, ThePipeHandsTheClientsProcessToTheCommand) {
    StartAgent();
    // The simulated pipe now names the foreign process as its client.
    Sim::SimulatedPipe::SetClientProcessId(ForeignPid);
    auto refused = Platform::Pipe::Call(Apps(Closed(1)), false, seconds(10));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->Ok);
    EXPECT_EQ(refused->Message, "Only the Veridane app can report app activity.");
    EXPECT_FALSE(refused->Status);

    Sim::SimulatedPipe::SetClientProcessId(TrayPid);
    auto taken = Platform::Pipe::Call(Apps(Closed(1)), false, seconds(10));
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->Ok);
    EXPECT_FALSE(taken->Status);
    ASSERT_TRUE(taken->Apps);
    EXPECT_EQ(Identifiers(*taken), (std::vector<std::string>{"notepad.exe", "winword.exe"}));
    // The agent's own cycle may upload it meanwhile: kept once, in the spool or at the service.
    auto keptOnce = [] {
        std::size_t uploaded = 0;
        for (const auto& batch : Uploads()) uploaded += batch.size();
        return Spooled().size() + uploaded == 1;
    };
    // Eventually waits until the session is counted once, whether still spooled or already
    // uploaded.
    EXPECT_TRUE(Eventually(keptOnce)) << Spooled().size() << " spooled, " << Uploads().size() << " uploads";
}

TEST_F(AppsCommandTest, AReportTooLongForThePipeIsDroppedAndTheAgentKeepsAnswering) {
    StartAgent();
    Sim::SimulatedPipe::SetClientProcessId(TrayPid);
    // 2000 sessions make a request too long for one pipe line, so the call gets no answer.
    auto flood = Apps(Closed(2000));
    EXPECT_FALSE(Platform::Pipe::Call(flood, false, seconds(10)));
    Api::IpcRequest status;
    // An empty request afterwards is answered, so the agent kept serving the pipe.
    auto reply = Platform::Pipe::Call(status, false, seconds(10));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->Ok);
    EXPECT_TRUE(Spooled().empty());
}

}  // namespace
}  // namespace Veridane::Agent::Testing
