// The system's pool as the build has it: Windows' under Wine, the spare threads natively.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/ThreadPool.h"

namespace Veridane::Os {
namespace {

using namespace std::chrono_literals;
using ThreadPool::Hold;

// Counts the works that ran and where.
class Runs {
public:
    // The closure records its id and thread under the mutex and wakes WaitFor; it captures this,
    // so the Runs must outlive every work handed out.
    std::function<void()> Work(int id) {
        return [this, id] {
            std::lock_guard lock(mutex_);
            ids_.push_back(id);
            threads_.insert(std::this_thread::get_id());
            changed_.notify_all();
        };
    }
    // Returns false if fewer than count works ran within 30 s.
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return ids_.size() >= count; });
    }
    std::vector<int> Ids() {
        std::lock_guard lock(mutex_);
        return ids_;
    }
    bool RanOn(std::thread::id thread) {
        std::lock_guard lock(mutex_);
        return threads_.count(thread) > 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> ids_;
    std::set<std::thread::id> threads_;
};

TEST(ThreadPool, EachWorkRunsOnceOnAThreadOfThePool) {
    // Each case runs with both hold kinds.
    for (Hold hold : {Hold::Brief, Hold::MayBlock}) {
        Runs runs;
        constexpr int Works = 200;
        for (int i = 0; i < Works; ++i) ThreadPool::Run(runs.Work(i), hold);
        ASSERT_TRUE(runs.WaitFor(Works));
        std::vector<int> ids = runs.Ids();
        // The pool's order is not fixed, so the ids are sorted; equality with 0..199 then shows no
        // work was lost or run twice.
        std::sort(ids.begin(), ids.end());
        std::vector<int> once(Works);
        for (int i = 0; i < Works; ++i) once[i] = i;
        EXPECT_EQ(ids, once);
        // The submitting thread ran none of the works.
        EXPECT_FALSE(runs.RanOn(std::this_thread::get_id()));
    }
}

TEST(ThreadPool, AWorkThatThrowsIsDroppedAndThePoolGoesOn) {
    // One throws a std::exception and one a plain int; the later work must still run.
    ThreadPool::Run([] { throw std::runtime_error("lost"); });
    ThreadPool::Run([] { throw 7; }, Hold::MayBlock);
    Runs runs;
    ThreadPool::Run(runs.Work(1));
    EXPECT_TRUE(runs.WaitFor(1));
}

// With no thread or no memory for the work to be had, Run runs it here, once, before it returns;
// TryRun leaves it as it was, unrun, and the next submission is served again.
TEST(ThreadPool, WithNoThreadOrMemoryToBeHadWorkRunsHereOrIsLeftUnrun) {
    for (Hold hold : {Hold::Brief, Hold::MayBlock}) {
        for (bool allocation : {false, true}) {
            SCOPED_TRACE(std::string(hold == Hold::Brief ? "brief" : "may block") +
                         (allocation ? ", no memory" : ", no thread"));
            Runs here;
            // Makes the next submission of this hold kind fail, through lack of memory or lack of
            // a thread as allocation says.
            ThreadPool::RefuseNext(hold, 1, allocation);
            ThreadPool::Run(here.Work(1), hold);
            EXPECT_EQ(here.Ids(), std::vector<int>{1}) << "ran before Run returned";
            EXPECT_TRUE(here.RanOn(std::this_thread::get_id()));

            Runs left;
            std::function<void()> work = left.Work(2);
            ThreadPool::RefuseNext(hold, 1, allocation);
            // TryRun takes the work by reference and leaves it intact when refused, so the caller
            // can still run it.
            EXPECT_FALSE(ThreadPool::TryRun(work, hold));
            EXPECT_TRUE(left.Ids().empty());
            ASSERT_TRUE(work) << "given back";
            work();
            EXPECT_EQ(left.Ids(), std::vector<int>{2});

            Runs again;
            std::function<void()> next = again.Work(3);
            // The refusal covered one submission only, so this one is served by a pool thread.
            EXPECT_TRUE(ThreadPool::TryRun(next, hold));
            ASSERT_TRUE(again.WaitFor(1));
            EXPECT_FALSE(again.RanOn(std::this_thread::get_id()));
        }
    }
}

}  // namespace
}  // namespace Veridane::Os
