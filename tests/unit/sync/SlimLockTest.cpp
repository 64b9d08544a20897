// The slim lock's condition as the build has it: Windows' condition variable of a slim lock under
// Wine, the standard one natively.
#include "os/SlimLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace Veridane::Os {
namespace {

using namespace std::chrono_literals;

// The waits are longer than the tests look for their ends: only a wake ends them in time.
TEST(SlimCondition, AWaitEndsWhenAnotherThreadMakesItsConditionHold) {
    SlimLock lock;
    SlimCondition changed;
    bool ready = false;
    bool waiting = false;
    std::atomic<bool> ended = false;
    std::thread waiter([&] {
        std::unique_lock held(lock);
        waiting = true;
        EXPECT_TRUE(changed.WaitFor(held, 60s, [&] { return ready; }));
        EXPECT_TRUE(held.owns_lock());
        ended = true;
    });
    ASSERT_TRUE(Testing::Eventually([&] {
        std::lock_guard hold(lock);
        return waiting;
    }));
    {
        std::lock_guard hold(lock);
        ready = true;
        changed.NotifyOne();
    }
    EXPECT_TRUE(Testing::Eventually([&] { return ended.load(); }, 10s));
    waiter.join();
}

TEST(SlimCondition, AWaitWhoseConditionNeverHoldsEndsAtItsLimitWithTheLockHeld) {
    SlimLock lock;
    SlimCondition changed;
    std::unique_lock held(lock);
    EXPECT_FALSE(changed.WaitFor(held, 20ms, [] { return false; }));
    EXPECT_TRUE(held.owns_lock());
    EXPECT_TRUE(changed.WaitFor(held, 0ms, [] { return true; })) << "a condition that holds needs no wait";
}

TEST(SlimCondition, NotifyAllEndsEveryWait) {
    SlimLock lock;
    SlimCondition changed;
    bool ready = false;
    std::atomic<int> ended = 0;
    int waiting = 0;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            std::unique_lock held(lock);
            ++waiting;
            if (changed.WaitFor(held, 60s, [&] { return ready; })) ++ended;
        });
    ASSERT_TRUE(Testing::Eventually([&] {
        std::lock_guard hold(lock);
        return waiting == 4;
    }));
    {
        std::lock_guard hold(lock);
        ready = true;
    }
    changed.NotifyAll();
    EXPECT_TRUE(Testing::Eventually([&] { return ended == 4; }, 10s)) << ended << " of 4 woken";
    for (auto& waiter : waiters) waiter.join();
}

}  // namespace
}  // namespace Veridane::Os
