// What fixed instants read as in local time, pinned for a few zones. Each case names its zone;
// the suite runs once per zone with TZ set (ctest core_tests_zone_*), which both builds follow,
// and these cases skip under any other zone. The fractions below a millisecond are on purpose:
// an offset computed from times cut to milliseconds comes out a minute short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "core/ConfigJson.h"
#include "core/Log.h"
#include "core/UpdatePlan.h"
#include "core/api/ApiJson.h"
#include "os/Clock.h"
#include "tests/support/TestSupport.h"

namespace Veridane::Core {
namespace {

namespace Clock = Os::Clock;

// When TZ is unset this returns an empty string, which matches no case's zone, so every test below
// skips.
std::string Zone() {
    const char* zone = std::getenv("TZ");
    return zone ? zone : "";
}

// The cases of the zone this run is in.
template <class Case>
std::vector<Case> ForThisZone(std::initializer_list<Case> cases) {
    // Cases are matched by exact string equality with TZ, so a TZ value naming the same zone in
    // another spelling finds no cases.
    std::vector<Case> mine;
    for (const Case& c : cases)
        if (Zone() == c.zone) mine.push_back(c);
    return mine;
}

// GTEST_SKIP returns from the function it appears in, so this macro must be used directly in a
// test body, not inside a helper.
#define VD_SKIP_WITHOUT_CASES(cases) \
    if ((cases).empty()) GTEST_SKIP() << "no cases for the zone \"" << Zone() << "\": run with TZ set to one of theirs"

// Every text passed here ends in Z, so the zone callback is not consulted. On a parse failure the
// test is marked failed and a default value is returned, so the loop can go on.
Base::DateTimeOffset Utc(const char* text) {
    auto parsed = Base::ParseIso8601(text, Clock::LocalOffsetMinutesForLocal);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(Base::DateTimeOffset{});
}

// The paired cases straddle the changes between standard and summer time. For example, Berlin
// reads +60 at 0.1 ms before 2025-03-30 01:00 UTC and +120 at 0.1 ms after it. New York changes
// the same way at 07:00 UTC on 03-09 and 06:00 UTC on 11-02.
TEST(LocalTime, TheOffsetAtAnInstantFollowsTheZone) {
    struct Case {
        const char* zone;
        const char* utc;
        int offset;
    };
    auto cases = ForThisZone<Case>({
        {"UTC", "2025-01-15T12:00:00.1234567Z", 0},
        {"UTC", "2025-07-15T12:00:00.1234567Z", 0},
        {"Asia/Kolkata", "2025-01-15T12:00:00.1234567Z", 330},
        {"Asia/Kolkata", "2025-07-15T12:00:00.1234567Z", 330},
        {"Europe/Berlin", "2025-01-15T12:00:00.1234567Z", 60},
        {"Europe/Berlin", "2025-07-15T12:00:00.1234567Z", 120},
        {"Europe/Berlin", "2025-03-30T00:59:59.9999999Z", 60},
        {"Europe/Berlin", "2025-03-30T01:00:00.0001000Z", 120},
        {"Europe/Berlin", "2025-10-26T00:59:59.9999999Z", 120},
        {"Europe/Berlin", "2025-10-26T01:00:00.0001000Z", 60},
        {"America/New_York", "2025-01-15T12:00:00.1234567Z", -300},
        {"America/New_York", "2025-07-15T12:00:00.1234567Z", -240},
        {"America/New_York", "2025-03-09T06:59:59.9999999Z", -300},
        {"America/New_York", "2025-03-09T07:00:00.0001000Z", -240},
        {"America/New_York", "2025-11-02T05:59:59.9999999Z", -240},
        {"America/New_York", "2025-11-02T06:00:00.0001000Z", -300},
    });
    VD_SKIP_WITHOUT_CASES(cases);
    for (const auto& c : cases) EXPECT_EQ(Clock::LocalOffsetMinutes(Utc(c.utc).UtcTicks), c.offset) << c.utc;
}

// Local text minus the zone's offset gives the instant. Kolkata's 12:00 at +05:30 is 06:30Z, and a
// bare date is local midnight: 2025-07-15 in Berlin's summer time (+02:00) is 2025-07-14T22:00Z.
TEST(LocalTime, TextWithoutAnOffsetIsTheZonesWallClock) {
    struct Case {
        const char* zone;
        const char* local;
        const char* utc;
        int offset;
    };
    auto cases = ForThisZone<Case>({
        {"UTC", "2025-01-15T12:00:00.1234567", "2025-01-15T12:00:00.1234567Z", 0},
        {"UTC", "2025-07-15", "2025-07-15T00:00:00Z", 0},
        {"Asia/Kolkata", "2025-01-15T12:00:00.1234567", "2025-01-15T06:30:00.1234567Z", 330},
        {"Asia/Kolkata", "2025-07-15", "2025-07-14T18:30:00Z", 330},
        {"Europe/Berlin", "2025-01-15T12:00:00.1234567", "2025-01-15T11:00:00.1234567Z", 60},
        {"Europe/Berlin", "2025-07-15T12:00:00.1234567", "2025-07-15T10:00:00.1234567Z", 120},
        {"Europe/Berlin", "2025-07-15", "2025-07-14T22:00:00Z", 120},
        {"America/New_York", "2025-01-15T12:00:00.1234567", "2025-01-15T17:00:00.1234567Z", -300},
        {"America/New_York", "2025-07-15T12:00:00.1234567", "2025-07-15T16:00:00.1234567Z", -240},
        {"America/New_York", "2025-07-15", "2025-07-15T04:00:00Z", -240},
    });
    VD_SKIP_WITHOUT_CASES(cases);
    for (const auto& c : cases) {
        Base::DateTimeOffset expected = Utc(c.utc);
        auto parsed = Base::ParseIso8601(c.local, Clock::LocalOffsetMinutesForLocal);
        ASSERT_TRUE(parsed) << c.local;
        EXPECT_EQ(parsed->UtcTicks, expected.UtcTicks) << c.local;
        EXPECT_EQ(parsed->OffsetMinutes, c.offset) << c.local;

        // Both JSON forms read a time without an offset the same way.
        auto state = ConfigJson::Decode<AgentConfig>(std::string(R"({"OffSince": ")") + c.local + "\"}");
        // OffSince is optional in the config, so both the decoded value and the field itself must
        // be present before they are read.
        ASSERT_TRUE(state.Value && state.Value->OffSince) << c.local;
        EXPECT_EQ(state.Value->OffSince->UtcTicks, expected.UtcTicks) << c.local;
        EXPECT_EQ(state.Value->OffSince->OffsetMinutes, c.offset) << c.local;
        // The API form names the field in camelCase while the config form uses PascalCase, yet
        // both must give the same instant and offset.
        auto wire = Api::ApiJson::Decode<Api::LinkStartResponse>(std::string(R"({"expiresAt": ")") + c.local + "\"}");
        ASSERT_TRUE(wire.Value) << c.local;
        EXPECT_EQ(wire.Value->ExpiresAt.UtcTicks, expected.UtcTicks) << c.local;
        EXPECT_EQ(wire.Value->ExpiresAt.OffsetMinutes, c.offset) << c.local;
    }
}

// Each case varies only RetryAfter, and each lies after the 2026-01-01 "now" passed to Decide, so
// the decision is to wait. The reason shows RetryAfter in local time as MM/DD/YYYY HH:MM. For
// example, 23:30Z on 01-31 is 05:00 on 02/01 in Kolkata, crossing the month. The sub-millisecond
// fraction does not move the minute.
TEST(LocalTime, TheUpdateWaitIsWrittenInLocalTime) {
    struct Case {
        const char* zone;
        const char* retryAfter;
        const char* local;
    };
    auto cases = ForThisZone<Case>({
        {"UTC", "2026-07-04T21:07:00Z", "07/04/2026 21:07"},
        {"UTC", "2026-01-31T23:30:00.0004321Z", "01/31/2026 23:30"},
        {"Asia/Kolkata", "2026-07-04T21:07:00Z", "07/05/2026 02:37"},
        {"Asia/Kolkata", "2026-01-31T23:30:00.0004321Z", "02/01/2026 05:00"},
        {"Europe/Berlin", "2026-07-04T21:07:00Z", "07/04/2026 23:07"},
        {"Europe/Berlin", "2026-01-31T23:30:00.0004321Z", "02/01/2026 00:30"},
        {"America/New_York", "2026-07-04T21:07:00Z", "07/04/2026 17:07"},
        {"America/New_York", "2026-01-31T23:30:00.0004321Z", "01/31/2026 18:30"},
    });
    VD_SKIP_WITHOUT_CASES(cases);
    ReleaseInfo release;
    release.Version = std::string("1.0.2");
    release.Url = std::string("https://api.example.com/v.msi");
    release.Sha256 = std::string(64, 'a');
    for (const auto& c : cases) {
        UpdateState state;
        state.RetryAfter = Utc(c.retryAfter);
        auto decision = UpdatePlan::Decide("1.0.1", &release, state, std::string("https://api.example.com"),
                                           Utc("2026-01-01T00:00:00Z"));
        EXPECT_FALSE(decision.Go) << c.retryAfter;
        EXPECT_EQ(decision.Reason, "waiting until " + std::string(c.local) + " after a failed attempt") << c.retryAfter;
    }
}

// Both offsets of a zone are allowed because the line is stamped with the current time, which may
// fall in either standard or summer time.
TEST(LocalTime, ALogLineShowsTheLocalClockAndItsOffset) {
    struct Case {
        const char* zone;
        std::vector<std::string> offsets;  // standard and summer time
    };
    auto cases = ForThisZone<Case>({
        {"UTC", {"+00:00"}},
        {"Asia/Kolkata", {"+05:30"}},
        {"Europe/Berlin", {"+01:00", "+02:00"}},
        {"America/New_York", {"-05:00", "-04:00"}},
    });
    VD_SKIP_WITHOUT_CASES(cases);
    Testing::TempDir dir;
    Log::Init(dir / "agent.log");
    auto before = Clock::UtcNow();
    Log::Write("info", "now");
    auto after = Clock::UtcNow();
    std::string text = Testing::ReadFile(dir / "agent.log");
    // The 3 bytes are the UTF-8 byte-order mark. The 30-byte stamp is 23 bytes of "YYYY-MM-DD
    // HH:MM:SS.mmm", one space and a 6-byte offset.
    ASSERT_GE(text.size(), 3u + 30u) << text;
    // After the byte-order mark: "2025-03-02 14:05:09.007 +02:00 info  now"
    std::string stamp = text.substr(3, 30);
    EXPECT_EQ(stamp.substr(23, 1), " ") << stamp;
    std::string offset = stamp.substr(24, 6);
    EXPECT_THAT(cases[0].offsets, ::testing::Contains(offset)) << stamp;
    // Replacing the space at index 10 with T and dropping the space before the offset turns the
    // stamp into ISO 8601, e.g. "2025-03-02T14:05:09.007+02:00".
    stamp[10] = 'T';
    stamp.erase(23, 1);
    auto written = Base::ParseIso8601(stamp, Clock::LocalOffsetMinutesForLocal);
    ASSERT_TRUE(written) << stamp;
    // The line's clock time is the moment of writing, cut to milliseconds.
    EXPECT_GE(*written, before - std::chrono::milliseconds(1)) << stamp;
    EXPECT_LE(*written, after) << stamp;
}

}  // namespace
}  // namespace Veridane::Core
