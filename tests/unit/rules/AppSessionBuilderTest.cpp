/*
 * Tests AppSessionBuilder, which turns periodic samples of the front app and the last input time
 * into AppSession records. Each Sample call may return sessions it has just closed, Current looks
 * at the open session without changing it, and End closes the open session at a given time. Times
 * are built as a fixed T0 plus seconds, and the fixture's id generator counts opened sessions in
 * made. The rules covered are: short sessions are dropped, and a switch of app (name compared with
 * case), a gap of over sixty seconds, ten minutes idle, twelve hours of length or the clock going
 * back each close a session.
 */
#include "core/AppSessionBuilder.h"

#include <gtest/gtest.h>

#include <set>

#include "os/Clock.h"

namespace Veridane::Core {
namespace {

// Parsed with a +01:00 offset, which later checks expect kept times to carry as 60 minutes.
const Base::DateTimeOffset T0 =
    *Base::ParseIso8601("2026-03-02T10:00:00+01:00", Veridane::Os::Clock::LocalOffsetMinutesForLocal);

// Converts seconds to ticks: At(1.5) is T0 plus 1.5 × TicksPerSecond ticks, truncated toward zero.
Base::DateTimeOffset At(double seconds) {
    return T0 + Base::Ticks(static_cast<std::int64_t>(seconds * Base::DateTimeOffset::TicksPerSecond));
}

class Builder : public ::testing::Test {
protected:
    // Ids count up as id1, id2 and so on, and made tells how many sessions have been opened.
    Builder() : builder([this] { return "id" + std::to_string(++made); }) {}

    // Samples every 2 s from `from` to `to` inclusive, with the user active at each sample.
    std::vector<AppSession> Run(double from, double to, const std::optional<std::string>& app) {
        std::vector<AppSession> closed;
        // Samples fall at from, from + 2 and so on up to and including to.
        for (double t = from; t <= to; t += 2) {
            auto some = builder.Sample(At(t), app, At(t));
            closed.insert(closed.end(), some.begin(), some.end());
        }
        return closed;
    }

    int made = 0;
    AppSessionBuilder builder;
};

TEST_F(Builder, ASessionUnderFiveSecondsIsNeverProduced) {
    EXPECT_TRUE(Run(0, 4, "a.exe").empty());
    // The switch closes a.exe's 4 s session, which is dropped, and opens b.exe, so two ids were
    // made while nothing was returned.
    EXPECT_TRUE(builder.Sample(At(6), "b.exe", At(6)).empty());
    EXPECT_EQ(made, 2);
}

TEST_F(Builder, ASwitchClosesTheSessionAtItsLastSighting) {
    EXPECT_TRUE(Run(0, 10, "a.exe").empty());
    auto closed = builder.Sample(At(12), "b.exe", At(12));
    ASSERT_EQ(closed.size(), 1u);
    // The session ends at 10 s, its last sighting, not at 12 s when the switch was seen.
    EXPECT_EQ(closed[0], (AppSession{"id1", "a.exe", At(0), At(10)}));
    EXPECT_EQ(closed[0].StartedAt.OffsetMinutes, 60) << "a kept time keeps its offset";
    auto current = builder.Current();
    EXPECT_FALSE(current) << "the new session is 0 s long";
}

TEST_F(Builder, AGapBetweenSamplesOfMoreThanSixtySecondsEndsTheSession) {
    struct Case {
        std::int64_t gapTicks;
        size_t closed;
    };
    // Gaps are given in ticks: the first equals the sixty-second limit and keeps the session,
    // while one tick more closes it.
    for (auto [gap, closedCount] : std::initializer_list<Case>{{600'000'000, 0}, {600'000'001, 1}, {610'000'000, 1}}) {
        AppSessionBuilder b([n = 0]() mutable { return "s" + std::to_string(++n); });
        for (double t = 0; t <= 10; t += 2) ASSERT_TRUE(b.Sample(At(t), "a.exe", At(t)).empty());
        Base::DateTimeOffset late = At(10) + Base::Ticks(gap);
        auto closed = b.Sample(late, "a.exe", late);
        ASSERT_EQ(closed.size(), closedCount) << gap;
        if (closedCount) {
            EXPECT_EQ(closed[0], (AppSession{"s1", "a.exe", At(0), At(10)}));
            EXPECT_TRUE(b.End(late + std::chrono::seconds(10)).empty())
                << "the new session began at the late sample and has not grown";
        } else {
            auto end = b.End(At(100));
            ASSERT_EQ(end.size(), 1u);
            // The kept session grew to the late sample, and End at 100 s stops at that last
            // sighting.
            EXPECT_EQ(end[0], (AppSession{"s1", "a.exe", At(0), late}));
        }
    }
}

TEST_F(Builder, IdleForTenMinutesClosesAtTheLastInput) {
    Run(0, 20, "a.exe");
    // The app stays in front, sampled every second, while the last input stays at 18 s.
    for (double t = 21; t <= 617; t += 1) ASSERT_TRUE(builder.Sample(At(t), "a.exe", At(18)).empty()) << t;
    auto closed = builder.Sample(At(618), "a.exe", At(18));
    // 618 − 18 gives 600 s since the last input, the first sample that reaches the idle limit; at
    // 617 it was only 599 s.
    ASSERT_EQ(closed.size(), 1u) << "600 s idle";
    // The session closes at the last input, 18 s, not at the last sighting.
    EXPECT_EQ(closed[0], (AppSession{"id1", "a.exe", At(0), At(18)}));
    EXPECT_TRUE(builder.Sample(At(620), "a.exe", At(18)).empty()) << "nothing opens while idle";
    EXPECT_FALSE(builder.Current());
    EXPECT_EQ(made, 1);
    // An input time later than the one that closed the session (621 s against 18 s) opens a new
    // session.
    builder.Sample(At(622), "a.exe", At(621));
    EXPECT_EQ(made, 2) << "input again opens a new session";
}

TEST_F(Builder, OutOfSightUpToTwoMinutesContinuesTheSameSession) {
    struct Case {
        double away;
        bool sameSession;
    };
    // Absence is measured from the last sighting at 10 s, so 120 s away is still the same session
    // and 121 s is not.
    for (auto [away, same] : std::initializer_list<Case>{{100, true}, {120, true}, {121, false}}) {
        int n = 0;
        AppSessionBuilder b([&n] { return "s" + std::to_string(++n); });
        std::vector<AppSession> closed;
        auto sample = [&](double t, const std::optional<std::string>& app) {
            auto some = b.Sample(At(t), app, At(t));
            closed.insert(closed.end(), some.begin(), some.end());
        };
        for (double t = 0; t <= 10; t += 2) sample(t, "a.exe");
        // Another, unmonitored window in front, sampled every second; the app is back at 10 + away.
        for (double t = 11; t < 10 + away; t += 1) sample(t, std::nullopt);
        EXPECT_TRUE(closed.empty()) << away;
        EXPECT_EQ(b.Current()->EndedAt, At(10)) << away << ": the last sighting stays frozen";
        sample(10 + away, "a.exe");
        if (same) {
            EXPECT_TRUE(closed.empty()) << away;
            // The returning sighting stretches the same session out to 10 + away.
            EXPECT_EQ(b.Current(), (AppSession{"s1", "a.exe", At(0), At(10 + away)})) << away;
        } else {
            ASSERT_EQ(closed.size(), 1u) << away;
            EXPECT_EQ(closed[0], (AppSession{"s1", "a.exe", At(0), At(10)}));
            EXPECT_EQ(n, 2) << "a new session began";
        }
    }
}

TEST_F(Builder, TwelveHoursCutsTheSessionAndStartsAnotherAtOnce) {
    const double twelveHours = 12 * 3600;
    std::vector<AppSession> closed;
    // The loop stops at the first sample that returns a closed session.
    for (double t = 0; t <= twelveHours + 4 && closed.empty(); t += 2) closed = builder.Sample(At(t), "a.exe", At(t));
    ASSERT_EQ(closed.size(), 1u);
    // The session is cut at exactly twelve hours, and the new session, id2, starts at that same
    // instant.
    EXPECT_EQ(closed[0], (AppSession{"id1", "a.exe", At(0), At(twelveHours)}));
    Run(twelveHours + 2, twelveHours + 10, "a.exe");
    EXPECT_EQ(builder.Current(), (AppSession{"id2", "a.exe", At(twelveHours), At(twelveHours + 10)}));
}

TEST_F(Builder, TheClockGoingBackClosesTheSession) {
    Run(0, 10, "a.exe");
    // A sample at 9 s after one at 10 s counts as the clock going back.
    auto closed = builder.Sample(At(9), "a.exe", At(9));
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0], (AppSession{"id1", "a.exe", At(0), At(10)}));
    EXPECT_EQ(made, 2) << "the sample after the jump starts a new session";
}

TEST_F(Builder, CurrentReportsTheGrowingSessionWithoutChangingIt) {
    Run(0, 2, "a.exe");
    EXPECT_FALSE(builder.Current()) << "open for 2 s";
    Run(4, 6, "a.exe");
    EXPECT_EQ(builder.Current(), (AppSession{"id1", "a.exe", At(0), At(6)}));
    // The last input at 5 s comes before the sighting at 8 s, so Current reports the session as
    // ending at 5 s.
    builder.Sample(At(8), "a.exe", At(5));  // last input before the last sighting
    EXPECT_EQ(builder.Current(), (AppSession{"id1", "a.exe", At(0), At(5)}));
    EXPECT_EQ(builder.Current(), builder.Current());
    auto closed = builder.End(At(100));
    ASSERT_EQ(closed.size(), 1u);
    // End uses the last sighting at 8 s, not the 5 s input time that Current reported.
    EXPECT_EQ(closed[0], (AppSession{"id1", "a.exe", At(0), At(8)})) << "End ends no later than the last sighting";
}

TEST_F(Builder, EndCutsAtTheGivenTimeAndDropsANegativeLength) {
    Run(0, 20, "a.exe");
    // 15 s lies inside the session, so End cuts there instead of at the last sighting at 20 s.
    auto closed = builder.End(At(15));
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].EndedAt, At(15));
    EXPECT_TRUE(builder.End(At(30)).empty()) << "nothing is open any more";

    Run(100, 120, "a.exe");
    // End at 50 s lies before the session's start at 100 s, so the negative length is dropped, yet
    // the session is still closed.
    EXPECT_TRUE(builder.End(At(50)).empty()) << "before the start";
    EXPECT_FALSE(builder.Current());
}

TEST_F(Builder, AppNamesCompareWithCase) {
    Run(0, 10, "a.exe");
    auto closed = builder.Sample(At(12), "A.exe", At(12));
    EXPECT_EQ(closed.size(), 1u);
}

// Without a generator, each id is a random version-4 GUID written without dashes, so position 12
// holds the version digit, and 100 builders give 100 distinct ids.
TEST(AppSessionBuilderIds, DefaultIdsAre32LowerCaseHexDigitsOfRandomGuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        AppSessionBuilder builder;
        // Samples at 0 s and 6 s make the session long enough for Current to report it.
        builder.Sample(At(0), "a.exe", At(0));
        builder.Sample(At(6), "a.exe", At(6));
        auto session = builder.Current();
        ASSERT_TRUE(session);
        ASSERT_EQ(session->Id.size(), 32u);
        for (char c : session->Id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << session->Id;
        EXPECT_EQ(session->Id[12], '4') << "version 4";
        seen.insert(session->Id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

// Equality compares instants, so the same moments shown in different offsets are equal, while a
// different id, a different case in the app name or a different end time makes two sessions
// unequal.
TEST(AppSession, EqualityComparesInstantsNotOffsets) {
    AppSession a{"x", "a.exe", At(0), At(10)};
    AppSession b{"x", "a.exe", At(0).ToOffset(-300), At(10).ToOffset(120)};
    EXPECT_EQ(a, b);
    EXPECT_NE(a, (AppSession{"y", "a.exe", At(0), At(10)}));
    EXPECT_NE(a, (AppSession{"x", "A.exe", At(0), At(10)}));
    EXPECT_NE(a, (AppSession{"x", "a.exe", At(0), At(11)}));
}

}  // namespace
}  // namespace Veridane::Core
