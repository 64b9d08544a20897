/*
 * Tests the deadline, linked stop, single-permit gate, one-slot wake and abandonable-run helpers.
 * A deadline pairs an optional time limit with a stop token and ends when either fires. Gate and
 * Wake waits take a deadline or token, so helper threads sleep briefly and then fire a stop,
 * release a permit or set a signal; the timings only need to come in that order. The
 * abandonable-run tests check that work left running by an abandoned call keeps its thread, and
 * that later work goes to a waiting spare thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/Sync.h"
#include "tests/support/TestSupport.h"

using namespace Veridane::Base;
using namespace std::chrono_literals;
using Clock = Deadline::Clock;

TEST(DeadlineTest, WithoutLimitNeverExpires) {
    Deadline d;
    EXPECT_FALSE(d.Over());
    EXPECT_EQ(d.Remaining(), Clock::duration::max());
    // With no limit the argument acts as a cap, so the result is the cap itself, 500.
    EXPECT_EQ(d.RemainingMilliseconds(500), 500);
}

TEST(DeadlineTest, ExpiresAfterItsLimit) {
    auto far = Deadline::After(1h);
    EXPECT_FALSE(far.Expired());
    EXPECT_FALSE(far.Over());
    EXPECT_GT(far.RemainingMilliseconds(1000), 0);
    // An hour is 3,600,000 ms, so the 1000 ms cap is what comes back.
    EXPECT_EQ(far.RemainingMilliseconds(1000), 1000) << "capped";
    EXPECT_LE(far.Remaining(), Clock::duration(1h));

    auto d = Deadline::After(30ms);
    // Some time has already passed since After, so at most 30 ms remain.
    EXPECT_LE(d.RemainingMilliseconds(1000), 30);
    // 40 ms passes the 30 ms limit with a 10 ms margin.
    std::this_thread::sleep_for(40ms);
    EXPECT_TRUE(d.Expired());
    EXPECT_TRUE(d.Over());
    // Stopped reports only the token; this deadline ended by time, which Over also covers.
    EXPECT_FALSE(d.Stopped());
    // Remaining clamps at zero once the limit has passed.
    EXPECT_EQ(d.Remaining(), Clock::duration::zero());
    EXPECT_EQ(d.RemainingMilliseconds(1000), 0);
}

TEST(DeadlineTest, StoppedTokenEndsItAtOnce) {
    std::stop_source source;
    Deadline d(source.get_token(), 1h);
    EXPECT_FALSE(d.Over());
    source.request_stop();
    EXPECT_TRUE(d.Stopped());
    // The hour has not passed, so only the token ended it, yet the cap still reports 0 ms left.
    EXPECT_FALSE(d.Expired());
    EXPECT_EQ(d.RemainingMilliseconds(1000), 0);
}

TEST(DeadlineTest, WithinKeepsTheEarlierLimitAndTheToken) {
    std::stop_source source;
    Deadline outer(source.get_token(), 1h);
    // Narrowing to 2h under a 1h outer limit keeps the earlier, outer limit.
    auto inner = outer.Within(2h);
    ASSERT_TRUE(inner.At());
    EXPECT_EQ(*inner.At(), *outer.At());
    auto tighter = outer.Within(1ms);
    EXPECT_LT(*tighter.At(), *outer.At());
    // A deadline with no limit gains one through Within while keeping its token.
    auto open = Deadline(source.get_token()).Within(10ms);
    ASSERT_TRUE(open.At());
    source.request_stop();
    EXPECT_TRUE(inner.Stopped());
    EXPECT_TRUE(open.Stopped());
}

TEST(DeadlineTest, WithTokenKeepsTheLimit) {
    std::stop_source first, second;
    Deadline d(first.get_token(), 1h);
    // WithToken swaps the token but keeps the time limit, so stopping the first source must not
    // reach the copy.
    auto moved = d.WithToken(second.get_token());
    EXPECT_EQ(*moved.At(), *d.At());
    first.request_stop();
    EXPECT_FALSE(moved.Stopped());
    second.request_stop();
    EXPECT_TRUE(moved.Stopped());
}

TEST(DeadlineTest, SleepEndsAtTheLimitOrWhenStopped) {
    auto start = Clock::now();
    // Sleep returns false when the limit ended it and true when a stop did.
    EXPECT_FALSE(Deadline::After(20ms).Sleep());
    EXPECT_GE(Clock::now() - start, 20ms);

    std::stop_source source;
    // The jthread is declared after the source, so it is joined before the source is destroyed.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        source.request_stop();
    });
    // With no limit, only the stop can end this sleep.
    EXPECT_TRUE(Deadline(source.get_token()).Sleep());
}

TEST(LinkedStopTest, FiresWhenAnyParentFires) {
    // Runs once per parent, so each parent alone must fire the linked token.
    for (int which = 0; which < 2; ++which) {
        std::stop_source a, b;
        LinkedStop linked{a.get_token(), b.get_token()};
        EXPECT_FALSE(linked.Token().stop_requested());
        (which == 0 ? a : b).request_stop();
        EXPECT_TRUE(linked.Token().stop_requested()) << which;
    }
}

TEST(LinkedStopTest, AlreadyStoppedParentAndOwnStop) {
    std::stop_source a;
    a.request_stop();
    LinkedStop fired{a.get_token()};
    EXPECT_TRUE(fired.Token().stop_requested());

    std::stop_source b;
    // A default stop_token can never fire; Stop fires the linked token without reaching either
    // parent.
    LinkedStop own{b.get_token(), std::stop_token()};
    own.Stop();
    EXPECT_TRUE(own.Token().stop_requested());
    EXPECT_FALSE(b.stop_requested());
}

TEST(GateTest, OnePermitAtATime) {
    Gate gate;
    auto first = gate.TryTake();
    ASSERT_TRUE(first);
    EXPECT_FALSE(gate.TryTake());
    // The gate stays held, so the timed take gives up after 20 ms with an empty permit.
    EXPECT_FALSE(gate.Take(Deadline::After(20ms)));
    first.Release();
    auto second = gate.TryTake();
    EXPECT_TRUE(second);
}

TEST(GateTest, PermitReleasesWhenDestroyedAndMoves) {
    Gate gate;
    {
        auto permit = gate.TryTake();
        ASSERT_TRUE(permit);
        Gate::Permit moved = std::move(permit);
        // A moved-from permit is empty; the gate is freed only when the moved one is destroyed at
        // the end of the scope.
        EXPECT_FALSE(permit);
        EXPECT_TRUE(moved);
        EXPECT_FALSE(gate.TryTake());
    }
    EXPECT_TRUE(gate.TryTake());
}

TEST(GateTest, MoveAssignmentReleasesTheHeldPermit) {
    Gate a, b;
    auto pa = a.TryTake();
    auto pb = b.TryTake();
    // Move assignment gives up gate a's permit before taking gate b's, so a is free again and b
    // stays held.
    pa = std::move(pb);
    EXPECT_TRUE(a.TryTake());
    EXPECT_FALSE(b.TryTake());
}

TEST(GateTest, TakeWaitsForRelease) {
    Gate gate;
    auto held = gate.TryTake();
    std::atomic<bool> released{false};
    // The flag is set before Release, so a Take that returns while it is still false got a permit
    // that was not free.
    std::jthread releaser([&] {
        std::this_thread::sleep_for(30ms);
        released = true;
        held.Release();
    });
    // A default token never fires, so only the release can end this wait.
    auto got = gate.Take(std::stop_token());
    EXPECT_TRUE(got);
    EXPECT_TRUE(released) << "the permit came before its holder let it go";
}

TEST(GateTest, StopTokenAbandonsTheWait) {
    Gate gate;
    auto held = gate.TryTake();
    std::stop_source source;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        source.request_stop();
    });
    // The wait ends empty when the stop fires 20 ms in, while the permit is still held.
    EXPECT_FALSE(gate.Take(source.get_token()));
    // A fired token refuses even a free permit.
    held.Release();
    EXPECT_FALSE(gate.Take(source.get_token()));
    // The refused takes left the permit free.
    EXPECT_TRUE(gate.TryTake());
}

TEST(GateTest, EnterThrowsWhenTheTokenFiresFirst) {
    Gate gate;
    std::stop_source source;
    {
        auto entered = gate.Enter(source.get_token());
        EXPECT_TRUE(entered);
        EXPECT_FALSE(gate.TryTake());
        std::jthread stopper([&] {
            std::this_thread::sleep_for(20ms);
            source.request_stop();
        });
        // The permit is held by entered, so this Enter blocks until the stopper fires and then
        // throws; at the end of the scope the stopper is joined and entered frees the gate.
        EXPECT_THROW((void)gate.Enter(source.get_token()), Cancelled);
    }
    try {
        (void)gate.Enter(source.get_token());
        ADD_FAILURE() << "a fired token entered";
    } catch (const Cancelled& e) {
        EXPECT_STREQ(e.what(), "The operation was cancelled.");
    }
    EXPECT_TRUE(gate.TryTake()) << "nothing was left taken";
}

TEST(GateTest, ExcludesConcurrentHolders) {
    Gate gate;
    // These are plain ints, so only the gate's exclusion keeps them consistent; most records the
    // highest count inside at once.
    int inside = 0, most = 0, total = 0;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto permit = gate.Take(std::stop_token());
                // ASSERT in a lambda returns only from that lambda.
                ASSERT_TRUE(permit);
                ++inside;
                most = std::max(most, inside);
                ++total;
                --inside;
            }
        });
    }
    // Clearing joins every jthread before the counts are read.
    threads.clear();
    EXPECT_EQ(most, 1);
    // 8 threads times 200 takes each is 1600.
    EXPECT_EQ(total, 1600);
}

TEST(WakeTest, SetBeforeWaitIsConsumedOnce) {
    Wake wake;
    wake.Set();
    // The slot holds one signal and does not count, so two Sets are consumed by a single wait and
    // the next wait times out.
    wake.Set();
    EXPECT_TRUE(wake.IsSet());
    EXPECT_EQ(wake.Wait(std::stop_token(), 1s), Wake::Result::Woken);
    EXPECT_FALSE(wake.IsSet());
    EXPECT_EQ(wake.Wait(std::stop_token(), 20ms), Wake::Result::TimedOut);
}

TEST(WakeTest, ConsumeClearsTheSlot) {
    Wake wake;
    // Consume takes the signal without waiting and reports whether there was one.
    EXPECT_FALSE(wake.Consume());
    wake.Set();
    EXPECT_TRUE(wake.Consume());
    EXPECT_FALSE(wake.Consume());
}

TEST(WakeTest, SetFromAnotherThreadWakesTheWaiter) {
    Wake wake;
    std::jthread setter([&] {
        std::this_thread::sleep_for(20ms);
        wake.Set();
    });
    auto start = Clock::now();
    EXPECT_EQ(wake.Wait(std::stop_token(), 10s), Wake::Result::Woken);
    // 5 s is far below the 10 s limit, so the Set, not the limit, ended the wait.
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(WakeTest, StopEndsTheWaitAndASetSignalWins) {
    Wake wake;
    std::stop_source source;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        source.request_stop();
    });
    EXPECT_EQ(wake.Wait(source.get_token(), 10s), Wake::Result::Stopped);
    wake.Set();
    // The token is still fired, yet a pending signal is reported as Woken ahead of the stop.
    EXPECT_EQ(wake.Wait(source.get_token(), 10s), Wake::Result::Woken);
}

TEST(WakeTest, NoSignalIsLostBetweenSetterAndWaiter) {
    // Ping-pong: each signal must wake the other side, which answers at once, so every Set
    // races the other thread on its way back into Wait. A lost signal ends the rally.
    constexpr int rounds = 2000;
    Wake ping, pong;
    // If an ASSERT below returns early, the jthread's destructor requests this stop, so the
    // partner's Wait ends as Stopped and the join does not wait out 10 s.
    std::jthread partner([&](std::stop_token stop) {
        for (int i = 0; i < rounds; ++i) {
            if (ping.Wait(stop, 10s) != Wake::Result::Woken) return;
            pong.Set();
        }
    });
    for (int i = 0; i < rounds; ++i) {
        ping.Set();
        ASSERT_EQ(pong.Wait(std::stop_token(), 10s), Wake::Result::Woken) << "round " << i;
    }
    // Both slots are empty at the end, so each Set was consumed exactly once.
    EXPECT_FALSE(ping.IsSet());
    EXPECT_FALSE(pong.IsSet());
}

TEST(RunAbandonableTest, ReturnsTheResultOrGivesUp) {
    EXPECT_EQ(RunAbandonable<int>(Deadline::After(5s), [] { return 7; }), 7);

    // The work cannot end before the test lets it, however slow the machine.
    std::promise<void> release;
    // The shared future is copied into the work, so the abandoned work keeps its state; wait_for
    // bounds it at 30 s if the release never comes.
    auto blocked = [held = release.get_future().share()] {
        held.wait_for(30s);
        return 1;
    };
    auto start = Clock::now();
    EXPECT_FALSE(RunAbandonable<int>(Deadline::After(20ms), blocked));
    EXPECT_LT(Clock::now() - start, 10s) << "the deadline, not the work, ended the wait";

    std::stop_source source;
    source.request_stop();
    // A token fired beforehand gives up without waiting for the work.
    EXPECT_FALSE(RunAbandonable<int>(Deadline(source.get_token()), blocked));
    // Lets the abandoned work end so its thread can become free.
    release.set_value();
}

// Work after earlier work runs on the thread that ran it, once that thread waits for more; work
// held by an abandoned call keeps its thread, so the next call gets another and is not held up;
// threads with nothing to do end.
TEST(RunAbandonableTest, WorkGoesToAWaitingThreadNeverToOneStillHeld) {
    using Detail::SpareThreads;
    // Waiting counts spare threads parked until more work arrives.
    auto someoneWaits = [] { return Veridane::Testing::Eventually([] { return SpareThreads().Waiting > 0; }); };
    // Threads of earlier tests have ended: from here on, one thread runs everything.
    ASSERT_TRUE(Veridane::Testing::Eventually([] { return SpareThreads().Running == 0; }));
    // The first call starts the one thread the rest should reuse.
    ASSERT_TRUE(RunAbandonable<int>(Deadline::After(30s), [] { return 1; }));
    ASSERT_TRUE(someoneWaits());
    std::size_t started = SpareThreads().Started;
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(RunAbandonable<int>(Deadline::After(30s), [i] { return i; }), i);
        ASSERT_TRUE(someoneWaits());
    }
    // Twenty calls, each made while a thread waited, started no new thread.
    EXPECT_EQ(SpareThreads().Started, started) << "a thread was started while one waited for work";

    std::promise<void> release;
    auto held = release.get_future().share();
    // Abandoned after 20 ms while its thread stays blocked in held.wait().
    EXPECT_FALSE(RunAbandonable<int>(Deadline::After(20ms), [held] {
        held.wait();
        return 1;
    }));
    // The one thread is held until the release: this work needs a thread of its own.
    auto start = Clock::now();
    EXPECT_EQ(RunAbandonable<int>(Deadline::After(30s), [] { return 2; }), 2);
    EXPECT_LT(Clock::now() - start, 10s);
    // Exactly one new thread was started for the work that found no free thread.
    EXPECT_EQ(SpareThreads().Started, started + 1);
    release.set_value();

    // After the release, both threads go idle and end.
    EXPECT_TRUE(Veridane::Testing::Eventually([] { return SpareThreads().Running == 0; }))
        << SpareThreads().Running << " threads are left";
}
