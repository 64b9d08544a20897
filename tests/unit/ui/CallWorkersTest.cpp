/*
 * Tests the call workers, which run each submitted piece on threads started through a given start
 * function, up to a worker limit, and let a worker end once it has been idle for the given time.
 * Pieces wait in line when every allowed worker is busy; when no thread can be started, the piece
 * runs on the caller before Run returns. CountingStart counts starts and ends and, declared first,
 * outlives the workers so their threads are gone before it is destroyed. Held keeps a worker busy
 * until released, and Ran records which thread ran each piece.
 */
#include "ui/CallWorkers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace Veridane::Ui {
namespace {

using namespace std::chrono_literals;
using Testing::Eventually;

// Starts workers as the default does and counts them; declared before the workers it starts,
// it outlives them and waits, at its end, for every thread it started to be gone.
class CountingStart {
public:
    // Waits up to 20 s so no thread still touching these members outlives them.
    ~CountingStart() { (void)WaitEnded(); }

    // Counts before starting, so the count never lags a running thread; if Detached throws, it
    // takes the count back and rethrows, so the workers see the failure and Started stays true.
    CallWorkers::StartThread Start() {
        return [this](std::function<void()> body) {
            {
                std::lock_guard lock(mutex_);
                ++started_;
            }
            try {
                // Ended is counted only after the body returns, so WaitEnded means every worker
                // loop has exited.
                CallWorkers::Detached([this, body = std::move(body)] {
                    body();
                    std::lock_guard lock(mutex_);
                    ++ended_;
                    changed_.notify_all();
                });
            } catch (...) {
                std::lock_guard lock(mutex_);
                --started_;
                throw;
            }
        };
    }
    int Started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    // Until every thread started so far has ended.
    bool WaitEnded(std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        // True once every started thread has ended; false if the limit passes first.
        return changed_.wait_for(lock, limit, [&] { return ended_ == started_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    int ended_ = 0;
};

// What std::thread throws when the system has no thread to give.
std::system_error NoThread() {
    return std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Work that holds its worker until released, and tells how many have entered it.
class Held {
public:
    // Frees any worker still blocked in Work before the members it waits on are destroyed.
    ~Held() { Release(); }
    std::function<void()> Work() {
        return [this] {
            std::unique_lock lock(mutex_);
            ++entered_;
            changed_.notify_all();
            // The limit only ends a test that forgot to release.
            changed_.wait_for(lock, 60s, [&] { return released_; });
        };
    }
    // Returns false if fewer than count pieces entered within 20 s.
    bool WaitEntered(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return entered_ >= count; });
    }
    int Entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool released_ = false;
};

// The threads that ran each piece of work, in the order they finished.
class Ran {
public:
    std::function<void()> Work() {
        return [this] {
            std::lock_guard lock(mutex_);
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        };
    }
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return threads_.size() >= count; });
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread::id> threads_;
};

TEST(CallWorkers, WorkOneAfterAnotherReusesOneThreadThatIsNotTheCallers) {
    CountingStart start;
    // A limit of 4 and an idle time of an hour, so no worker ends during the test.
    CallWorkers workers(4, 1h, start.Start());
    Ran ran;
    for (std::size_t i = 1; i <= 10; ++i) {
        workers.Run(ran.Work());
        ASSERT_TRUE(ran.WaitFor(i));
        // Waiting for quiet lets the worker go idle before the next piece, so that piece must
        // reuse it rather than start another.
        ASSERT_TRUE(workers.WaitQuiet(20s));
    }
    auto threads = ran.Threads();
    EXPECT_EQ(std::set(threads.begin(), threads.end()).size(), 1u);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_EQ(start.Started(), 1);
    CallWorkers::Counts now = workers.Now();
    EXPECT_EQ(now.Workers, 1u);
    // The one worker is still alive and idle.
    EXPECT_EQ(now.Idle, 1u) << "it waits for the next piece";
}

TEST(CallWorkers, BelowTheLimitNoWorkWaitsForAnother) {
    CountingStart start;
    CallWorkers workers(4, 1h, start.Start());
    Held held;
    // Three held pieces under a limit of 4 can all run only if each gets its own thread.
    for (int i = 0; i < 3; ++i) workers.Run(held.Work());
    EXPECT_TRUE(held.WaitEntered(3)) << held.Entered() << " of 3 running at once";
    EXPECT_EQ(start.Started(), 3);
    EXPECT_EQ(workers.Now().InLine, 0u);
}

TEST(CallWorkers, AtTheLimitWorkWaitsInLineForTheFirstFreeWorker) {
    CountingStart start;
    CallWorkers workers(2, 1h, start.Start());
    Held held;
    workers.Run(held.Work());
    workers.Run(held.Work());
    ASSERT_TRUE(held.WaitEntered(2));
    Ran ran;
    // With the limit of 2 both taken by held pieces, this one waits in line.
    workers.Run(ran.Work());
    CallWorkers::Counts now = workers.Now();
    EXPECT_EQ(now.Workers, 2u);
    EXPECT_EQ(now.InLine, 1u);
    EXPECT_TRUE(ran.Threads().empty());
    held.Release();
    ASSERT_TRUE(ran.WaitFor(1));
    ASSERT_TRUE(workers.WaitQuiet(20s));
    EXPECT_EQ(start.Started(), 2) << "no third thread";
    EXPECT_NE(ran.Threads()[0], std::this_thread::get_id());
}

TEST(CallWorkers, AWorkerEndsOnceIdleAndTheNextWorkStartsAnother) {
    CountingStart start;
    // A 50 ms idle time ends the worker soon after its only piece.
    CallWorkers workers(4, 50ms, start.Start());
    Ran ran;
    workers.Run(ran.Work());
    ASSERT_TRUE(ran.WaitFor(1));
    EXPECT_TRUE(Eventually([&] { return workers.Now().Workers == 0; }));
    EXPECT_TRUE(start.WaitEnded()) << "its thread is gone";
    workers.Run(ran.Work());
    ASSERT_TRUE(ran.WaitFor(2));
    EXPECT_EQ(start.Started(), 2);
}

TEST(CallWorkers, WhenNoThreadCanBeHadTheWorkRunsHereOnce) {
    struct Case {
        const char* what;
        std::function<void()> fail;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"no thread", [] { throw NoThread(); }},
             {"no memory", [] { throw std::bad_alloc(); }},
             {"something else", [] { throw 7; }},
         }) {
        SCOPED_TRACE(c.what);
        int starts = 0;
        // The start function counts the attempt and then throws; each case, even a plain int, must
        // end with the piece run here.
        CallWorkers workers(4, 1h, [&](std::function<void()>) {
            ++starts;
            c.fail();
        });
        Ran ran;
        workers.Run(ran.Work());
        // The piece ran synchronously on the caller.
        ASSERT_EQ(ran.Threads().size(), 1u) << "ran before Run returned";
        EXPECT_EQ(ran.Threads()[0], std::this_thread::get_id());
        EXPECT_EQ(starts, 1);
        CallWorkers::Counts now = workers.Now();
        EXPECT_EQ(now.Workers, 0u);
        EXPECT_EQ(now.InLine, 0u) << "it left the line";
        ASSERT_TRUE(workers.WaitQuiet(20s));
        // The failed start left no copy of the piece to run again later.
        EXPECT_EQ(ran.Threads().size(), 1u);
    }
}

TEST(CallWorkers, WhenEveryWorkerIsBusyAndNoThreadCanBeHadTheWorkRunsHere) {
    CountingStart start;
    bool refuse = false;
    auto starter = start.Start();
    CallWorkers workers(4, 1h, [&](std::function<void()> body) {
        if (refuse) throw NoThread();
        starter(std::move(body));
    });
    Held held;
    workers.Run(held.Work());
    ASSERT_TRUE(held.WaitEntered(1));
    // The one worker is held, so the next piece needs a new thread, and refusing it sends the
    // piece to the caller.
    refuse = true;
    Ran ran;
    workers.Run(ran.Work());
    ASSERT_EQ(ran.Threads().size(), 1u);
    EXPECT_EQ(ran.Threads()[0], std::this_thread::get_id());
    EXPECT_EQ(workers.Now().InLine, 0u);
    held.Release();
    ASSERT_TRUE(workers.WaitQuiet(20s));
    // The piece did not also run later on the freed worker.
    EXPECT_EQ(ran.Threads().size(), 1u) << "and only there";
}

TEST(CallWorkers, WorkThatThrowsLeavesItsWorkerServing) {
    CountingStart start;
    CallWorkers workers(4, 1h, start.Start());
    workers.Run([] { throw std::runtime_error("failed"); });
    ASSERT_TRUE(workers.WaitQuiet(20s));
    Ran ran;
    workers.Run(ran.Work());
    ASSERT_TRUE(ran.WaitFor(1));
    // Still one start: the worker that ran the throwing piece served the next one.
    EXPECT_EQ(start.Started(), 1);
}

TEST(CallWorkers, TheEndLetsIdleWorkersGoAndWaitsForNoWork) {
    CountingStart start;
    Held held;
    Ran ran;
    std::atomic<bool> ended{false};
    std::thread ending;
    {
        // Held by unique_ptr so the destruction can be moved to another thread.
        auto workers = std::make_unique<CallWorkers>(4, 1h, start.Start());
        workers->Run(held.Work());
        workers->Run(ran.Work());
        ASSERT_TRUE(held.WaitEntered(1));
        ASSERT_TRUE(ran.WaitFor(1));
        ASSERT_TRUE(Eventually([&] { return workers->Now().Idle == 1; }));
        // On a thread of its own: an end that waited for the held work would never return here.
        ending = std::thread([&, owned = std::move(workers)]() mutable {
            owned.reset();
            ended = true;
        });
    }
    // Read before the release, so it shows the end returned while the held piece still ran.
    bool endedWhileHeld = Eventually([&] { return ended.load(); }, 20s);
    held.Release();
    ending.join();
    EXPECT_TRUE(endedWhileHeld) << "the end waited for the held work";
    // The idle worker goes at once, an hour before its time, and the busy one after its work.
    EXPECT_TRUE(start.WaitEnded());
    // The held piece ran once and was not run again at the end.
    EXPECT_EQ(held.Entered(), 1);
}

TEST(CallWorkers, WorkStillInLineWhenTheWorkersEndIsRunAllTheSame) {
    CountingStart start;
    Held held;
    Ran ran;
    {
        // A limit of 1 with the only worker held puts the next two pieces in line.
        CallWorkers workers(1, 1h, start.Start());
        workers.Run(held.Work());
        ASSERT_TRUE(held.WaitEntered(1));
        workers.Run(ran.Work());
        workers.Run(ran.Work());
        ASSERT_EQ(workers.Now().InLine, 2u);
    }
    // The destructor returned without running the pieces in line.
    EXPECT_TRUE(ran.Threads().empty()) << "the end waits for no work";
    held.Release();
    // Each piece was promised its run: a pipe call in line owes its caller a callback.
    ASSERT_TRUE(ran.WaitFor(2)) << ran.Threads().size() << " of 2 ran";
    EXPECT_TRUE(start.WaitEnded()) << "the worker goes once the line is empty";
    EXPECT_EQ(start.Started(), 1);
    EXPECT_EQ(ran.Threads().size(), 2u);
}

TEST(CallWorkers, ManyCallersEachPieceRunsOnce) {
    CountingStart start;
    CallWorkers workers(3, 1h, start.Start());
    constexpr int callers = 8;
    constexpr int each = 50;
    // One counter per piece; a vector of atomics cannot grow, so it is sized here once.
    std::vector<std::atomic<int>> runs(callers * each);
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
        threads.emplace_back([&, c] {
            // Each piece increments its own slot, so any slot other than 1 shows a piece lost or
            // run twice.
            for (int i = 0; i < each; ++i) workers.Run([&runs, slot = c * each + i] { ++runs[slot]; });
        });
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(workers.WaitQuiet(20s));
    for (std::size_t slot = 0; slot < runs.size(); ++slot) EXPECT_EQ(runs[slot].load(), 1) << slot;
    // Eight callers never pushed past the limit of 3 threads.
    EXPECT_LE(start.Started(), 3);
}

}  // namespace
}  // namespace Veridane::Ui
