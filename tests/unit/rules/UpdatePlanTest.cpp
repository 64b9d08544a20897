/*
 * Tests pin the pure update logic in UpdatePlan. It compares versions and checks versions, hashes
 * and download addresses, then decides whether a release may be installed and how long to back off
 * after failures. The state tests follow one install life cycle: InstallStarted records what is
 * installing, InstallerExited or AfterRestart settles the outcome, and Settle either counts a
 * failure with a retry time or clears the count. All times are relative to the fixed Now, so
 * expected retry times can be compared exactly.
 */
#include "core/UpdatePlan.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>

#include "os/Clock.h"

namespace Veridane::Core {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// The dereference assumes the fixed text always parses. Every expected time below is written as
// Now plus or minus a duration.
const Base::DateTimeOffset Now =
    *Base::ParseIso8601("2026-03-02T12:00:00+00:00", Veridane::Os::Clock::LocalOffsetMinutesForLocal);
// The service address passed as the base to Ineligible, Decide and Status. Because it is HTTPS, no
// plain-HTTP download passes against it.
const Text Base = std::string("https://api.example.com");
// 64 hex characters, so IsSha256 accepts the hash of every release built below.
const std::string Sha = std::string(64, 'a');

// Builds an otherwise eligible release. AutoUpdate keeps its default, which the eligible rows show
// does not block an install.
ReleaseInfo Release(const std::string& version, const std::string& url = "https://dl.example.com/v.msi") {
    ReleaseInfo release;
    release.Version = version;
    release.Url = url;
    release.Sha256 = Sha;
    return release;
}

// Parts are split on dots and each is read as its leading integer, after skipping any white space
// and taking one optional sign. A missing part counts as 0, and the result is -1, 0 or 1. For
// example, "1.0.10" against "1.0.9" compares 10 with 9 and gives 1, and "-+3" reads as 0 because a
// second sign stops the number.
TEST(UpdatePlan, CompareVersionsByNumericParts) {
    struct Case {
        Text a, b;
        int result;
    };
    const Case cases[] = {
        {"1.0.1", "1.0.1", 0},
        {"1.0.10", "1.0.9", 1},
        {"1.0.9", "1.0.10", -1},
        {"2", "1.9.9", 1},
        {" 1.2", "1.2", 0},
        {"1.2a", "1.2", 0},
        {"1.-1", "1.0", -1},
        {"1.0", "1.0.0", 0},
        {"1.10", "1.9", 1},
        {"1..2", "1.0.2", 0},
        {"+3", "3", 0},
        {"-+3", "0", 0},
        {"1.999999999999999999999", "1.999999999999999999", 0},  // 18 digits are read
        {"1.9999999999999999999", "1.999999999999999998", 1},
        {"\xC2\xA0" "4", "4", 0},  // any white space is skipped
        {std::nullopt, "", 0},
        {std::nullopt, "0.1", -1},
        {"", "", 0},
        {"abc", "0", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdatePlan::CompareVersions(c.a, c.b), c.result) << c.a.value_or("(none)") << " vs " << c.b.value_or("(none)");
}

// Part reads the leading integer of one part ("-12x" gives -12). An index past the end gives 0,
// which is what lets "1.0" equal "1.0.0".
TEST(UpdatePlan, PartIsZeroBeyondTheLastPart) {
    std::vector<std::string_view> parts = {"7", "-12x"};
    EXPECT_EQ(UpdatePlan::Part(parts, 0), 7);
    EXPECT_EQ(UpdatePlan::Part(parts, 1), -12);
    EXPECT_EQ(UpdatePlan::Part(parts, 2), 0);
}

// A plain version has two to four dot-separated parts, each of one to five ASCII digits ("00001"
// passes, "123456" fails). It has no blanks, letters, trailing dot or empty part, which is much
// stricter than what CompareVersions tolerates.
TEST(UpdatePlan, PlainVersionsAndHashes) {
    struct Case {
        Text text;
        bool version;
    };
    const Case versions[] = {
        {"1.0.1", true}, {"00001.0", true}, {"1.2.3.4", true}, {"1", false}, {"1.2.3.4.5", false},
        {"1..2", false}, {"1.02a", false}, {"123456.1", false}, {"1.0.", false}, {" 1.0", false},
        {std::string(33, '1'), false}, {"", false}, {std::nullopt, false}, {"1.\xD9\xA1", false},
    };
    for (const auto& c : versions) EXPECT_EQ(UpdatePlan::IsVersion(c.text), c.version) << c.text.value_or("(none)");

    // A hash is exactly 64 hex digits, in either case.
    const Case hashes[] = {
        {std::string(64, 'a'), true},     {std::string(32, 'F') + std::string(32, '0'), true},
        {std::string(63, 'a'), false},    {std::string(65, 'a'), false},
        {std::string(63, 'a') + "g", false}, {std::nullopt, false},
    };
    for (const auto& c : hashes) EXPECT_EQ(UpdatePlan::IsSha256(c.text), c.version) << c.text.value_or("(none)");
}

// An HTTPS address is accepted whatever the base, and its scheme may be in any case. Plain HTTP is
// accepted only when the base is also plain HTTP with the same host (ignoring case) and the same
// port, where an explicit :80 equals the default. A missing or unparseable base refuses HTTP.
TEST(UpdatePlan, DownloadAddressIsHttpsOrTheServicesOwnHttp) {
    struct Case {
        Text url, base;
        bool ok;
    };
    const Case cases[] = {
        {"https://dl.example.com/v.msi", Base, true},
        {"HTTPS://dl.example.com/v.msi", std::nullopt, true},
        {"http://dl.example.com/v.msi", Base, false},
        {"http://api.example.com/v.msi", std::string("http://API.example.com"), true},
        {"http://api.example.com:80/v.msi", std::string("http://api.example.com/"), true},
        {"http://api.example.com:8080/v.msi", std::string("http://api.example.com"), false},
        {"http://api.example.com/v.msi", std::string("https://api.example.com"), false},
        {"http://api.example.com/v.msi", std::string("not a url"), false},
        {"http://api.example.com/v.msi", std::nullopt, false},
        {"ftp://dl.example.com/v.msi", Base, false},
        {"file:///C:/v.msi", Base, false},
        {"/v.msi", Base, false},
        {"", Base, false},
        {std::nullopt, Base, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdatePlan::IsDownloadUrl(c.url, c.base), c.ok) << c.url.value_or("(none)") << " from " << c.base.value_or("(none)");
}

// Checks run in a fixed order and the first failure is reported: newer than the current version,
// automatic updates allowed, plain version, hash present, then download address. So "same" reports
// not-newer although AutoUpdate is also off, and "2" is newer but fails as not plain.
TEST(UpdatePlan, IneligibleGivesTheFirstReason) {
    ReleaseInfo same = Release("1.0.1");
    same.AutoUpdate = false;
    ReleaseInfo paused = Release("1.0.2");
    paused.AutoUpdate = false;
    ReleaseInfo noHash = Release("1.0.2");
    noHash.Sha256.reset();
    ReleaseInfo noVersion = Release("1.0.2");
    noVersion.Version.reset();
    struct Case {
        ReleaseInfo release;
        Text reason;
    };
    const Case cases[] = {
        {same, "it is not newer than 1.0.1"},
        {Release("1.0.0"), "it is not newer than 1.0.1"},
        {noVersion, "it is not newer than 1.0.1"},
        {paused, "automatic updates are paused on the server"},
        {Release("1.0.2-beta"), "that is not a plain version number"},
        {Release("2"), "that is not a plain version number"},
        {noHash, "the server gave no SHA-256 for it"},
        {Release("1.0.2", "http://dl.example.com/v.msi"), "its download address is not HTTPS"},
        {Release("1.0.2", "http://api.example.com/v.msi"), "its download address is not HTTPS"},
        {Release("1.0.2"), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdatePlan::Ineligible("1.0.1", c.release, Base), c.reason) << c.reason.value_or("(eligible)");
    // Against a plain-HTTP service base, a plain-HTTP download from that same host is eligible.
    EXPECT_EQ(UpdatePlan::Ineligible("1.0.1", Release("1.0.2", "http://api.example.com/v.msi"),
                                     std::string("http://api.example.com")),
              std::nullopt);
}

// "waiting until MM/DD/YYYY HH:MM after a failed attempt"; which local time it names is pinned
// per zone by the LocalTime cases of core_tests.
bool IsWaitingReason(const Text& reason) {
    const std::string head = "waiting until ", tail = " after a failed attempt";
    // The reason must be exactly head + 16 characters + tail long, so a time of any other width
    // fails here before the characters are read.
    if (!reason || reason->size() != head.size() + 16 + tail.size() || !reason->starts_with(head) || !reason->ends_with(tail))
        return false;
    std::string when = reason->substr(head.size(), 16);
    for (size_t i = 0; i < when.size(); ++i) {
        // Positions 2 and 5 must be slashes, 10 a space and 13 a colon, and every other position
        // an ASCII digit. The cast to unsigned char keeps isdigit defined for bytes above 0x7F.
        char expected = i == 2 || i == 5 ? '/' : i == 10 ? ' ' : i == 13 ? ':' : '0';
        if (expected == '0' ? !std::isdigit(static_cast<unsigned char>(when[i])) : when[i] != expected) return false;
    }
    return true;
}

// A release that is already installing, or that was tried before, blocks with a reason. An attempt
// at a different version does not block. A retry time equal to Now allows going, so only a retry
// time after Now makes Decide wait.
TEST(UpdatePlan, DecideGoesOnlyWhenNothingStandsInTheWay) {
    ReleaseInfo release = Release("1.0.2");
    UpdateState fresh;
    UpdateState installing;
    installing.Installing = std::string("1.0.5");
    UpdateState attempted;
    attempted.Attempted = std::string("1.0.2");
    UpdateState attemptedOther;
    attemptedOther.Attempted = std::string("1.0.1");
    UpdateState waiting;
    // One tick is the smallest step past Now, so this pins the boundary against the equal case in
    // waited.
    waiting.RetryAfter = Now + Base::Ticks(1);
    UpdateState waited;
    waited.RetryAfter = Now;
    struct Case {
        const char* what;
        const ReleaseInfo* release;
        UpdateState state;
        UpdateDecision decision;
    };
    const Case cases[] = {
        {"no release", nullptr, fresh, {std::nullopt, false}},
        {"eligible", &release, fresh, {std::nullopt, true}},
        {"installing", &release, installing, {std::string("version 1.0.5 is still installing"), false}},
        {"attempted", &release, attempted, {std::string("it was tried once already and did not install"), false}},
        {"attempted another", &release, attemptedOther, {std::nullopt, true}},
        {"retry exactly now", &release, waited, {std::nullopt, true}},
    };
    for (const auto& c : cases) {
        auto d = UpdatePlan::Decide("1.0.1", c.release, c.state, Base, Now);
        EXPECT_EQ(d.Reason, c.decision.Reason) << c.what;
        EXPECT_EQ(d.Go, c.decision.Go) << c.what;
    }
    auto early = UpdatePlan::Decide("1.0.1", &release, waiting, Base, Now);
    EXPECT_FALSE(early.Go) << "retry a tick ahead";
    EXPECT_TRUE(IsWaitingReason(early.Reason)) << early.Reason.value_or("(none)");
    ReleaseInfo old = Release("1.0.0");
    // Eligibility is checked before install state, so an older release reports not-newer even
    // while another version is installing.
    EXPECT_EQ(UpdatePlan::Decide("1.0.1", &old, installing, Base, Now).Reason, Text("it is not newer than 1.0.1"));
}

// The wait is 30 minutes doubled per failure after the first, capped at 1440 minutes (a day), with
// anything below 2 treated as 1. For example, 3 failures give 30 × 4 = 120, 6 give 960, and 7
// would give 1920, so they are capped. Negative counts and INT32_MAX must not overflow.
TEST(UpdatePlan, BackoffDoublesFromThirtyMinutesUpToADay) {
    struct Case {
        std::int32_t failures;
        int minutes;
    };
    const Case cases[] = {{0, 30},   {1, 30},   {2, 60},   {3, 120},  {6, 960},
                          {7, 1440}, {17, 1440}, {100, 1440}, {-5, 30}, {INT32_MAX, 1440}};
    for (auto [failures, expected] : cases)
        EXPECT_EQ(UpdatePlan::Backoff(failures), Base::Ticks(minutes(expected))) << failures;
}

// Starting an install also clears InstallerPid, so a pid from an earlier run cannot be mistaken
// for this install.
TEST(UpdatePlan, InstallStartedRecordsTheInstall) {
    UpdateState state;
    state.InstallerPid = 99;
    UpdatePlan::InstallStarted(state, "1.0.2", "1.0.1", Now);
    EXPECT_EQ(state.Installing, Text("1.0.2"));
    EXPECT_EQ(state.InstallingFrom, Text("1.0.1"));
    EXPECT_EQ(state.InstallStartedAt, Now);
    EXPECT_FALSE(state.InstallerPid);
}

// Models an install under way for five minutes, with a pid, an earlier attempt at 0.9 and two
// failures, so each transition's effect on Attempted and Failures is visible.
UpdateState Installing() {
    UpdateState state;
    UpdatePlan::InstallStarted(state, "1.0.2", "1.0.1", Now - minutes(5));
    state.InstallerPid = 1234;
    state.Attempted = std::string("0.9");
    state.Failures = 2;
    return state;
}

TEST(UpdatePlan, InstallerExitCodesSettleTheAttempt) {
    {
        UpdateState state = Installing();
        // Exit code 0 ends as Failed here. Failures goes from 2 to 3, and the retry waits
        // Backoff(3) = 120 minutes. Every install field, including the pid, is cleared.
        EXPECT_EQ(UpdatePlan::InstallerExited(state, 0, Now), UpdateOutcome::Failed);
        EXPECT_EQ(state.Attempted, Text("1.0.2"));
        EXPECT_EQ(state.Failures, 3);
        EXPECT_EQ(state.RetryAfter, Now + minutes(120));
        EXPECT_FALSE(state.Installing);
        EXPECT_FALSE(state.InstallingFrom);
        EXPECT_FALSE(state.InstallStartedAt);
        EXPECT_FALSE(state.InstallerPid);
    }
    {
        UpdateState state = Installing();
        // Busy still counts a failure and clears the install, but Attempted keeps 0.9, so version
        // 1.0.2 can be tried again later.
        EXPECT_EQ(UpdatePlan::InstallerExited(state, 1618, Now), UpdateOutcome::Busy);
        EXPECT_EQ(state.Attempted, Text("0.9")) << "not counted as an attempt";
        EXPECT_EQ(state.Failures, 3);
        EXPECT_FALSE(state.Installing);
    }
    // A pending restart keeps the whole install record for AfterRestart to settle. Only the pid is
    // cleared, Attempted is set, and Failures and RetryAfter are left untouched.
    for (int code : {1641, 3010}) {
        UpdateState state = Installing();
        EXPECT_EQ(UpdatePlan::InstallerExited(state, code, Now), UpdateOutcome::RestartPending);
        EXPECT_EQ(state.Attempted, Text("1.0.2"));
        EXPECT_EQ(state.Installing, Text("1.0.2"));
        EXPECT_EQ(state.InstallingFrom, Text("1.0.1"));
        EXPECT_EQ(state.InstallStartedAt, Now - minutes(5));
        EXPECT_FALSE(state.InstallerPid);
        EXPECT_EQ(state.Failures, 2);
        EXPECT_FALSE(state.RetryAfter);
    }
    {
        UpdateState state = Installing();
        EXPECT_EQ(UpdatePlan::InstallerExited(state, 1603, Now), UpdateOutcome::Failed);
        EXPECT_EQ(state.Attempted, Text("1.0.2"));
    }
}

TEST(UpdatePlan, SettleCountsOrClearsFailures) {
    UpdateState state = Installing();
    // With no version given, a failure keeps Attempted as it was, raises Failures from 2 to 3, and
    // sets the retry to Now + 120 minutes.
    UpdatePlan::Settle(state, std::nullopt, true, Now);
    EXPECT_EQ(state.Attempted, Text("0.9"));
    EXPECT_EQ(state.Failures, 3);
    EXPECT_EQ(state.RetryAfter, Now + minutes(120));
    // A success records the version and clears both the failure count and the retry time.
    UpdatePlan::Settle(state, std::string("1.0.3"), false, Now);
    EXPECT_EQ(state.Attempted, Text("1.0.3"));
    EXPECT_EQ(state.Failures, 0);
    EXPECT_FALSE(state.RetryAfter);
    // At INT32_MAX the count stays put instead of wrapping, and the back-off stays at its 24-hour
    // cap.
    state.Failures = INT32_MAX;
    UpdatePlan::Settle(state, std::nullopt, true, Now);
    EXPECT_EQ(state.Failures, INT32_MAX);
    EXPECT_EQ(state.RetryAfter, Now + hours(24));
}

// If the running version is at least the one being installed, the outcome is Installed and
// Failures resets to 0. Otherwise a still-running installer younger than six hours leaves the
// state untouched as StillInstalling. Six hours exactly, no start time, or no running installer
// counts as Failed, which sets Attempted to 1.0.2 and Failures to 3.
TEST(UpdatePlan, AfterRestartSettlesWhatWasUnderWay) {
    struct Case {
        const char* what;
        std::string current;
        bool runs;
        std::optional<Base::DateTimeOffset> startedAt;
        RestartSettling result;
        Text attempted;
        std::int32_t failures;
    };
    const Case cases[] = {
        {"installed", "1.0.2", false, Now - hours(1), {true, UpdateOutcome::Installed}, "1.0.2", 0},
        {"newer than asked", "1.0.3", true, Now - hours(1), {true, UpdateOutcome::Installed}, "1.0.2", 0},
        {"still running", "1.0.1", true, Now - hours(5) - minutes(59), {true, UpdateOutcome::StillInstalling}, "0.9", 2},
        {"running six hours", "1.0.1", true, Now - hours(6), {true, UpdateOutcome::Failed}, "1.0.2", 3},
        {"running, no start", "1.0.1", true, std::nullopt, {true, UpdateOutcome::Failed}, "1.0.2", 3},
        {"not running", "1.0.1", false, Now - minutes(1), {true, UpdateOutcome::Failed}, "1.0.2", 3},
    };
    for (const auto& c : cases) {
        UpdateState state = Installing();
        state.InstallStartedAt = c.startedAt;
        auto result = UpdatePlan::AfterRestart(state, c.current, c.runs, Now);
        EXPECT_EQ(result.WasUnderWay, c.result.WasUnderWay) << c.what;
        EXPECT_EQ(result.Outcome, c.result.Outcome) << c.what;
        EXPECT_EQ(state.Attempted, c.attempted) << c.what;
        EXPECT_EQ(state.Failures, c.failures) << c.what;
        // Installing stays set only while the outcome is StillInstalling. Every settled outcome
        // clears it.
        EXPECT_EQ(state.Installing.has_value(), c.result.Outcome == UpdateOutcome::StillInstalling) << c.what;
    }
    // With nothing under way, WasUnderWay is false, Outcome keeps StillInstalling, and Failures is
    // not touched.
    UpdateState idle;
    auto result = UpdatePlan::AfterRestart(idle, "1.0.1", true, Now);
    EXPECT_FALSE(result.WasUnderWay);
    EXPECT_EQ(result.Outcome, UpdateOutcome::StillInstalling);
    EXPECT_EQ(idle.Failures, 0);
}

// Fields are given in declaration order: signed, verifies, subject and status code.
CodeSignature Signature(bool signedFile, bool valid, Text subject, std::int32_t status = 0) {
    return {signedFile, valid, std::move(subject), status};
}

// If this program's own file is unsigned, any package is accepted. If it is signed but does not
// verify, or its status is non-zero even with the valid flag set, the check fails and shows the
// status as eight upper-case hex digits; -1 shows as FFFFFFFF. The package must then be signed,
// must verify, and must carry the same subject ignoring case, where a missing subject is shown as
// "".
TEST(UpdatePlan, SignatureMustMatchTheProgramsOwnSigner) {
    const CodeSignature own = Signature(true, true, std::string("CN=Veridane Ltd"));
    struct Case {
        CodeSignature own, package;
        Text problem;
    };
    const Case cases[] = {
        {Signature(false, false, std::nullopt), Signature(false, false, std::nullopt), std::nullopt},
        {Signature(false, false, std::nullopt), Signature(true, true, std::string("CN=Anyone")), std::nullopt},
        {Signature(true, false, std::string("CN=Veridane Ltd"), static_cast<std::int32_t>(0x800B0100)),
         Signature(true, true, std::string("CN=Veridane Ltd")),
         std::string("this app's own signature does not verify (0x800B0100)")},
        {Signature(true, true, std::string(""), -1), Signature(true, true, std::string("x")),
         std::string("this app's own signature does not verify (0xFFFFFFFF)")},
        {Signature(true, true, std::nullopt, 5), Signature(true, true, std::string("x")),
         std::string("this app's own signature does not verify (0x00000005)")},
        {own, Signature(false, false, std::nullopt), std::string("the update is not signed")},
        {own, Signature(true, false, std::string("CN=Veridane Ltd"), static_cast<std::int32_t>(0x80096010)),
         std::string("the update's signature does not verify (0x80096010)")},
        {own, Signature(true, true, std::string("cn=VERIDANE ltd")), std::nullopt},
        {own, Signature(true, true, std::string("CN=Other")),
         std::string("the update is signed by \"CN=Other\", not \"CN=Veridane Ltd\"")},
        {own, Signature(true, true, std::nullopt), std::string("the update is signed by \"\", not \"CN=Veridane Ltd\"")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdatePlan::SignatureProblem(c.own, c.package), c.problem) << c.problem.value_or("(acceptable)");
}

TEST(UpdatePlan, MsiexecArgumentsAddOnlyASafeAbsoluteBaseUrl) {
    // The fixed part installs quietly with no restart and a verbose log, with both paths in double
    // quotes.
    const std::string plain =
        "/i \"C:\\ProgramData\\Veridane\\updates\\Veridane-1.0.2.msi\" /qn /norestart /l*v "
        "\"C:\\ProgramData\\Veridane\\logs\\update-1.0.2.log\"";
    struct Case {
        Text base;
        std::string suffix;
    };
    // BASEURL is appended only for an absolute http or https address with no blank, tab, line feed
    // or double quote. Any of these could end the quoted value and add further command-line text.
    // Missing, empty and relative bases add nothing.
    const Case cases[] = {
        {std::string("https://api.example.com"), " BASEURL=\"https://api.example.com\""},
        {std::string("http://localhost:8080/x"), " BASEURL=\"http://localhost:8080/x\""},
        {std::nullopt, ""},
        {std::string(""), ""},
        {std::string("/relative"), ""},
        {std::string("https://api.example.com/a b"), ""},
        {std::string("https://api.example.com/\"x"), ""},
        {std::string("https://api.example.com\" /x \"y"), ""},
        {std::string("https://api.example.com/\t"), ""},
        {std::string("https://api.example.com/\n"), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdatePlan::MsiexecArguments("C:\\ProgramData\\Veridane\\updates\\Veridane-1.0.2.msi",
                                               "C:\\ProgramData\\Veridane\\logs\\update-1.0.2.log", c.base),
                  plain + c.suffix)
            << c.base.value_or("(none)");
}

// Status is "installing" when that same release is installing, even though Attempted also names
// it. It is "failed" when the release was attempted, and "automatic" otherwise, including when
// another version is installing. There is no status without a release or when the release is not
// newer.
TEST(UpdatePlan, StatusNamesTheStateOfAnEligibleRelease) {
    ReleaseInfo release = Release("1.0.2");
    UpdateState fresh;
    UpdateState installing;
    installing.Installing = std::string("1.0.2");
    installing.Attempted = std::string("1.0.2");
    UpdateState attempted;
    attempted.Attempted = std::string("1.0.2");
    UpdateState other;
    other.Installing = std::string("1.0.3");
    EXPECT_EQ(UpdatePlan::Status("1.0.1", &release, fresh, Base), Text("automatic"));
    EXPECT_EQ(UpdatePlan::Status("1.0.1", &release, installing, Base), Text("installing"));
    EXPECT_EQ(UpdatePlan::Status("1.0.1", &release, attempted, Base), Text("failed"));
    EXPECT_EQ(UpdatePlan::Status("1.0.1", &release, other, Base), Text("automatic"));
    EXPECT_EQ(UpdatePlan::Status("1.0.1", nullptr, fresh, Base), std::nullopt);
    EXPECT_EQ(UpdatePlan::Status("1.0.2", &release, fresh, Base), std::nullopt);
}

}  // namespace
}  // namespace Veridane::Core
