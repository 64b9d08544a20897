/*
 * Checks AppSpool's handling of app-session reports held in AppActivityState.Sessions. Accept
 * checks each report against the monitored apps and time limits measured from now, merges reports
 * that share an id, and keeps at most 2000 entries. CloseAbandoned, DropExpired, Ready and Remove
 * then work on that same list. The upload cycle calls Ready to take a batch and then Remove with
 * that batch once it is sent, and reports that arrive between the two calls must survive. Each
 * test starts from a fresh state and uses the fixed Now below, so every boundary is exact to the
 * tick.
 */
#include "core/AppSpool.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "os/Clock.h"

namespace Veridane::Core {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// A single fixed instant that every window in the tests is measured from, such as one minute
// ahead, 30 days back or 24 hours long.
const Base::DateTimeOffset Now =
    *Base::ParseIso8601("2026-03-02T12:00:00+00:00", Veridane::Os::Clock::LocalOffsetMinutesForLocal);
// These are the only monitored names, both lower case; the cases below show that matching ignores
// case but not leading blanks.
const std::unordered_set<std::string> Monitored = {"a.exe", "b.exe"};

// Formats n as 32 zero-padded lower-case hex digits, the only id shape Accept takes, so IdOf(1) is
// thirty-one zeros followed by 1; the buffer holds the 32 digits plus the terminator.
std::string IdOf(int n) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", n);
    return id;
}

// Builds a report with every field filled in; tests that need an absent id or app reset that field
// afterwards.
AppSessionReport Report(const std::string& id, const std::string& app, Base::DateTimeOffset start, Base::DateTimeOffset end,
                        bool open = false) {
    AppSessionReport report;
    report.Id = id;
    report.App = app;
    report.StartedAt = start;
    report.EndedAt = end;
    report.Open = open;
    return report;
}

using Reports = std::vector<std::optional<AppSessionReport>>;

// Passes the fixed monitored set, reporter pid 4242 and reporter start 777, which later tests
// expect to find on stored sessions; by default there is no cap and now is Now.
int Accept(AppActivityState& state, const Reports& reports, std::optional<Base::DateTimeOffset> cap = std::nullopt,
           Base::DateTimeOffset now = Now) {
    return AppSpool::Accept(state, reports, Monitored, now, cap, 4242, 777);
}

// Records a failure without stopping unless exactly one entry is spooled, then returns the first
// entry.
const SpooledAppSession& Only(const AppActivityState& state) {
    EXPECT_EQ(state.Sessions->size(), 1u);
    return *state.Sessions->front();
}

// The boundaries pin Accept's rules: the end may be at most one minute after now, the start at
// most 30 days before now, and the length above zero and at most 24 hours. The id must be exactly
// 32 lower-case hex digits, with one trailing line feed tolerated, and the app must match
// case-insensitively without trimming.
TEST(AppSpoolAccept, TakesOnlyValidReportsOfMonitoredApps) {
    const std::string id = IdOf(1);
    const Base::DateTimeOffset start = Now - minutes(10);
    struct Case {
        const char* what;
        std::optional<AppSessionReport> report;
        bool taken;
    };
    AppSessionReport noId = Report(id, "a.exe", start, Now);
    noId.Id.reset();
    AppSessionReport noApp = Report(id, "a.exe", start, Now);
    noApp.App.reset();
    const Case cases[] = {
        {"valid", Report(id, "a.exe", start, Now), true},
        {"app in other case", Report(id, "A.EXE", start, Now), true},
        {"id with a final line feed", Report(id + "\n", "a.exe", start, Now), true},
        {"none", std::nullopt, false},
        {"absent id", noId, false},
        {"absent app", noApp, false},
        {"upper-case id", Report("0000000000000000000000000000000A", "a.exe", start, Now), false},
        {"short id", Report(id.substr(1), "a.exe", start, Now), false},
        {"not monitored", Report(id, "c.exe", start, Now), false},
        {"app with blanks", Report(id, " a.exe", start, Now), false},
        {"ends exactly one minute ahead", Report(id, "a.exe", start, Now + minutes(1)), true},
        {"ends a tick later", Report(id, "a.exe", start, Now + minutes(1) + Base::Ticks(1)), false},
        {"starts exactly 30 days ago", Report(id, "a.exe", Now - days(30), Now - days(30) + hours(1)), true},
        {"starts a tick earlier", Report(id, "a.exe", Now - days(30) - Base::Ticks(1), Now - days(29)), false},
        {"exactly 24 hours", Report(id, "a.exe", Now - hours(24), Now), true},
        {"a tick over 24 hours", Report(id, "a.exe", Now - hours(24) - Base::Ticks(1), Now), false},
        {"zero length", Report(id, "a.exe", start, start), false},
        {"ends before it starts", Report(id, "a.exe", start, start - seconds(1)), false},
        {"minimum times", Report(id, "a.exe", Base::DateTimeOffset::MinValue(), Base::DateTimeOffset::MinValue()),
         false},
        {"maximum times",
         Report(id, "a.exe", Base::DateTimeOffset::FromUtcTicks(Base::DateTimeOffset::MaxTicks),
                Base::DateTimeOffset::FromUtcTicks(Base::DateTimeOffset::MaxTicks)),
         false},
    };
    // Each case needs a fresh state, because a report taken earlier would merge with a later one
    // or take up a place in the spool.
    for (const auto& c : cases) {
        AppActivityState state;
        EXPECT_EQ(Accept(state, {c.report}), c.taken ? 1 : 0) << c.what;
        EXPECT_EQ(state.Sessions->size(), c.taken ? 1u : 0u) << c.what;
    }
}

TEST(AppSpoolAccept, StoresTheSessionInLowerCaseWithTheReporterAndTime) {
    AppActivityState state;
    // A +120-minute offset checks that the start keeps its own offset rather than being shifted to
    // another one.
    const Base::DateTimeOffset start = (Now - minutes(10)).ToOffset(120);
    ASSERT_EQ(Accept(state, {Report(IdOf(1), "A.Exe", start, Now - minutes(1), true)}), 1);
    const auto& s = Only(state);
    EXPECT_EQ(s.Id, IdOf(1));
    // Only the app is lower-cased; the id and the times are stored as given.
    EXPECT_EQ(s.App, "a.exe");
    EXPECT_EQ(s.StartedAt, start);
    EXPECT_EQ(s.StartedAt.OffsetMinutes, 120);
    EXPECT_EQ(s.EndedAt, Now - minutes(1));
    EXPECT_TRUE(s.Open);
    // The reporter pid and start time come from the Accept call, and ReportedAt is the now that
    // was passed in.
    EXPECT_EQ(s.ReporterPid, 4242u);
    EXPECT_EQ(s.ReporterStarted, 777);
    EXPECT_EQ(s.ReportedAt, Now);
}

// A cap acts as a latest possible end: it cuts the session short and always marks it closed.
TEST(AppSpoolAccept, ACapClosesTheSessionAndEndsItNoLaterThanTheCap) {
    const Base::DateTimeOffset start = Now - minutes(30);
    struct Case {
        Base::DateTimeOffset cap;
        std::optional<Base::DateTimeOffset> end;  // none: skipped
    };
    // The start is 30 minutes ago and the reported end 5 minutes ago. A cap inside the session
    // becomes the end (20 and 5 minutes ago), and a cap after the end (Now) leaves the end alone.
    // A cap at or before the start would give zero or negative length, so the report is refused.
    const Case cases[] = {
        {Now - minutes(20), Now - minutes(20)},
        {Now - minutes(5), Now - minutes(5)},
        {Now, Now - minutes(5)},
        {start, std::nullopt},
        {start - minutes(1), std::nullopt},
    };
    for (const auto& c : cases) {
        AppActivityState state;
        int taken = Accept(state, {Report(IdOf(1), "a.exe", start, Now - minutes(5), true)}, c.cap);
        if (!c.end) {
            EXPECT_EQ(taken, 0);
            continue;
        }
        EXPECT_EQ(taken, 1);
        EXPECT_EQ(Only(state).EndedAt, *c.end);
        // The session is closed even when the cap leaves the end unchanged.
        EXPECT_FALSE(Only(state).Open);
    }
}

// A second report for a known id updates that session instead of adding one, but only when its app
// matches.
TEST(AppSpoolAccept, ReportsOfOneIdMergeAndTheLaterDecides) {
    AppActivityState state;
    const Base::DateTimeOffset start = Now - minutes(30);
    // The second report starts earlier and ends earlier. The merge keeps the first start but takes
    // the later report's end and open flag.
    EXPECT_EQ(Accept(state, {Report(IdOf(1), "a.exe", start, Now - minutes(10), true),
                             Report(IdOf(1), "a.exe", start - minutes(5), Now - minutes(20), false)}),
              2);
    const auto& s = Only(state);
    EXPECT_EQ(s.StartedAt, start) << "the first report's start stays";
    EXPECT_EQ(s.EndedAt, Now - minutes(20)) << "the end may move earlier";
    EXPECT_FALSE(s.Open);

    // A different app under a known id is refused and leaves the stored session unchanged.
    EXPECT_EQ(Accept(state, {Report(IdOf(1), "b.exe", start, Now, true)}), 0) << "another app under the same id";
    EXPECT_EQ(Only(state).App, "a.exe");
    EXPECT_FALSE(Only(state).Open);

    // The same app in another case, with now one minute later, is accepted: it reopens the session
    // and moves ReportedAt forward. Its end, Now, is within the one-minute lead allowed.
    EXPECT_EQ(Accept(state, {Report(IdOf(1), "A.EXE", start, Now, true)}, std::nullopt, Now + minutes(1)), 1);
    EXPECT_TRUE(Only(state).Open) << "a closed session reopens";
    EXPECT_EQ(Only(state).ReportedAt, Now + minutes(1));
}

TEST(AppSpoolAccept, AboveCapacityKeepsTheLatestStartsNewestFirst) {
    AppActivityState state;
    Reports reports;
    // Session i starts i seconds before one hour ago, so a higher i means an older start; all 2000
    // fit exactly.
    for (int i = 0; i < 2000; ++i)
        reports.push_back(Report(IdOf(i), "a.exe", Now - hours(1) - seconds(i), Now - seconds(i) - minutes(1)));
    ASSERT_EQ(Accept(state, reports), 2000);
    // While there is room, entries keep their arrival order.
    EXPECT_EQ(state.Sessions->front()->Id, IdOf(0)) << "insertion order while there is room";

    // Three more: one older than all, one newest, and one with the start of session 5.
    EXPECT_EQ(Accept(state, {Report(IdOf(5000), "a.exe", Now - hours(3), Now - hours(2)),
                             Report(IdOf(5001), "b.exe", Now - minutes(30), Now - minutes(20)),
                             Report(IdOf(5002), "a.exe", Now - hours(1) - seconds(5), Now - minutes(50))}),
              3);
    // Overflow reorders the list newest start first and trims it to 2000. Of the 2003 candidates,
    // the three oldest starts go: 5000, 1999 and 1998. That leaves 1997 last, at index 1999.
    const auto& sessions = *state.Sessions;
    ASSERT_EQ(sessions.size(), 2000u);
    EXPECT_EQ(sessions.front()->Id, IdOf(5001));
    for (size_t i = 1; i < sessions.size(); ++i)
        ASSERT_GE(sessions[i - 1]->StartedAt, sessions[i]->StartedAt) << i;
    // Gives -1 when the id is no longer spooled.
    auto position = [&](const std::string& id) {
        for (size_t i = 0; i < sessions.size(); ++i)
            if (sessions[i]->Id == id) return static_cast<int>(i);
        return -1;
    };
    EXPECT_EQ(position(IdOf(5000)), -1) << "the oldest start is gone";
    EXPECT_EQ(position(IdOf(1999)), -1);
    EXPECT_EQ(position(IdOf(1998)), -1);
    EXPECT_EQ(position(IdOf(1997)), 1999);
    // 5002 has the same start as session 5, so it sits directly after it, which shows that the
    // reordering keeps ties in arrival order.
    EXPECT_EQ(position(IdOf(5002)), position(IdOf(5)) + 1) << "equal starts keep their order";
}

TEST(AppSpoolAccept, CopesWithAnAbsentListAndNullEntries) {
    AppActivityState state;
    // With the list reset, Accept must create it before storing.
    state.Sessions.reset();
    EXPECT_EQ(Accept(state, {Report(IdOf(1), "a.exe", Now - minutes(9), Now - minutes(1))}), 1);
    ASSERT_TRUE(state.Sessions);
    // An empty entry at the front has to be skipped when matching ids. The second report then
    // merges into the session, now at index 1, instead of adding another one.
    state.Sessions->insert(state.Sessions->begin(), std::nullopt);
    EXPECT_EQ(Accept(state, {Report(IdOf(1), "a.exe", Now - minutes(9), Now)}), 1);
    EXPECT_EQ(state.Sessions->size(), 2u);
    EXPECT_EQ(state.Sessions->at(1)->EndedAt, Now);
}

TEST(AppSpoolCloseAbandoned, ClosesSilentSessionsAndThoseOfEndedReporters) {
    AppActivityState state;
    // ReporterStarted is set to 100 plus the pid, so the arguments handed to the liveness callback
    // can be checked exactly.
    auto add = [&](int n, bool open, Base::DateTimeOffset reportedAt, std::uint32_t pid) {
        SpooledAppSession s;
        s.Id = IdOf(n);
        s.App = "a.exe";
        s.Open = open;
        s.ReportedAt = reportedAt;
        s.ReporterPid = pid;
        s.ReporterStarted = 100 + pid;
        state.Sessions->push_back(s);
    };
    add(1, true, Now - hours(1), 1);               // an hour: closed without asking
    add(2, true, Now - minutes(59), 2);            // reporter gone
    add(3, true, Now - minutes(59), 3);            // reporter alive
    add(4, false, Now - hours(5), 4);              // already closed
    add(5, true, Now - hours(1) + Base::Ticks(1), 3);    // alive, just under an hour
    state.Sessions->push_back(std::nullopt);
    // Records every liveness query and reports only pid 3 as running.
    std::vector<std::pair<std::uint32_t, std::int64_t>> asked;
    auto alive = [&](std::uint32_t pid, std::int64_t started) {
        asked.emplace_back(pid, started);
        return pid == 3;
    };
    // Two sessions close. Session 1 has been silent for a full hour and is closed without a query;
    // session 2's reporter is gone. Sessions 3 and 5 are queried and stay open, session 4 is
    // already closed, and the empty entry is skipped.
    EXPECT_EQ(AppSpool::CloseAbandoned(state, alive, Now), 2);
    const auto& s = *state.Sessions;
    EXPECT_FALSE(s[0]->Open);
    EXPECT_FALSE(s[1]->Open);
    EXPECT_TRUE(s[2]->Open);
    EXPECT_TRUE(s[4]->Open);
    // A query is made for each open session silent less than an hour, in list order, even when two
    // share a reporter.
    const std::vector<std::pair<std::uint32_t, std::int64_t>> expected = {{2, 102}, {3, 103}, {3, 103}};
    EXPECT_EQ(asked, expected);
    // Sessions closed by the first run are not counted again.
    EXPECT_EQ(AppSpool::CloseAbandoned(state, alive, Now), 0);
}

TEST(AppSpoolDropExpired, RemovesOnlyClosedSessionsStartedOver34DaysAgo) {
    AppActivityState state;
    auto add = [&](int n, bool open, Base::DateTimeOffset start) {
        SpooledAppSession s;
        s.Id = IdOf(n);
        s.Open = open;
        s.StartedAt = start;
        state.Sessions->push_back(s);
    };
    // Only closed sessions whose start lies strictly more than 34 days before now are dropped,
    // here 1 and 4. Session 2 sits exactly on the limit, 3 is open however old it is, and 5 is
    // new.
    add(1, false, Now - days(34) - Base::Ticks(1));
    add(2, false, Now - days(34));
    add(3, true, Now - days(400));
    add(4, false, Now - days(100));
    add(5, false, Now);
    EXPECT_EQ(AppSpool::DropExpired(state, Now), 2);
    std::vector<std::string> left;
    for (const auto& s : *state.Sessions) left.push_back(*s->Id);
    // Survivors keep their relative order.
    EXPECT_EQ(left, (std::vector<std::string>{IdOf(2), IdOf(3), IdOf(5)}));
}

TEST(AppSpoolReady, GivesTheHundredEarliestClosedSessionsThatHaveEnded) {
    AppActivityState state;
    // Since 37 and 150 share no factor, (i * 37) % 150 visits each second from 0 to 149 exactly
    // once; for example, i = 1 starts at second 37.
    for (int i = 0; i < 150; ++i) {
        SpooledAppSession s;
        s.Id = IdOf(i);
        // Spool order is not start order.
        s.StartedAt = Now - hours(2) + seconds((i * 37) % 150);
        s.EndedAt = s.StartedAt + minutes(1);
        state.Sessions->push_back(s);
    }
    auto batch = AppSpool::Ready(state, Now);
    ASSERT_EQ(batch.size(), 100u);
    // Ready sorts by start and cuts at 100, so entry i starts exactly i seconds after two hours
    // ago, for i from 0 to 99.
    for (size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(batch[i].StartedAt, Now - hours(2) + seconds(i)) << i;
    // Ready leaves the spool untouched; entries leave only through Remove.
    EXPECT_EQ(state.Sessions->size(), 150u);
}

TEST(AppSpoolReady, LeavesOutOpenSessionsAndThoseEndingMoreThanFourMinutesAhead) {
    AppActivityState state;
    auto add = [&](int n, bool open, Base::DateTimeOffset start, Base::DateTimeOffset end) {
        SpooledAppSession s;
        s.Id = IdOf(n);
        s.Open = open;
        s.StartedAt = start;
        s.EndedAt = end;
        state.Sessions->push_back(s);
    };
    // An end exactly four minutes ahead is ready, but one a tick later is not. Session 3 is left
    // out because it is open, even though it ended long ago, and the empty entry is skipped.
    add(1, false, Now - minutes(1), Now + minutes(4));
    add(2, false, Now - minutes(1), Now + minutes(4) + Base::Ticks(1));
    add(3, true, Now - minutes(50), Now - minutes(40));
    add(4, false, Now - minutes(1), Now - seconds(1));  // equal start: spool order
    state.Sessions->push_back(std::nullopt);
    auto batch = AppSpool::Ready(state, Now);
    ASSERT_EQ(batch.size(), 2u);
    // Sessions 1 and 4 share a start, so they come out in spool order.
    EXPECT_EQ(batch[0].Id, IdOf(1));
    EXPECT_EQ(batch[1].Id, IdOf(4));
}

TEST(AppSpoolRemove, RemovesByIdIncludingSessionsReportedAgainMeanwhile) {
    AppActivityState state;
    ASSERT_EQ(Accept(state, {Report(IdOf(1), "a.exe", Now - minutes(20), Now - minutes(10)),
                             Report(IdOf(2), "a.exe", Now - minutes(20), Now - minutes(10)),
                             Report(IdOf(3), "a.exe", Now - minutes(20), Now - minutes(10))}),
              3);
    // After the pop the batch holds sessions 1 and 2, while session 3 stays spooled and unsent.
    auto batch = AppSpool::Ready(state, Now);
    ASSERT_EQ(batch.size(), 3u);
    // Next, session 1 is reported again with a new end, which merges into the spooled entry, and
    // session 4 arrives as a new one.
    batch.pop_back();
    // Sessions reported while the upload runs: one of the batch again, and a new one.
    ASSERT_EQ(Accept(state, {Report(IdOf(1), "a.exe", Now - minutes(20), Now - minutes(5)),
                             Report(IdOf(4), "a.exe", Now - minutes(20), Now - minutes(5))}),
              2);
    // Remove matches by id alone, so session 1 goes even though its end changed after the batch
    // was taken.
    EXPECT_EQ(AppSpool::Remove(state, batch), 2);
    std::vector<std::string> left;
    for (const auto& s : *state.Sessions) left.push_back(*s->Id);
    EXPECT_EQ(left, (std::vector<std::string>{IdOf(3), IdOf(4)}));
    // Once an id has been removed, reporting it again adds a fresh entry at the back rather than
    // merging.
    EXPECT_EQ(AppSpool::Remove(state, batch), 0) << "ids no longer spooled";

    // An uploaded id reported again is spooled as a new session.
    EXPECT_EQ(Accept(state, {Report(IdOf(1), "a.exe", Now - minutes(3), Now - minutes(2))}), 1);
    EXPECT_EQ(state.Sessions->back()->StartedAt, Now - minutes(3));
}

}  // namespace
}  // namespace Veridane::Core
