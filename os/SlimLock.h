#pragma once
// A lock held briefly by a few threads at once, and a condition that threads wait on holding it.
// On Windows a slim reader/writer lock held exclusively, and its condition variable: unlike
// std::mutex and std::condition_variable of this runtime they wait without a kernel object,
// which under Wine is a round trip to the server each time the lock is contended or a condition
// is signalled or waited on.
#include <chrono>
#include <memory>
#include <mutex>

namespace Veridane::Os {

class SlimLock {
public:
    SlimLock();
    ~SlimLock();
    SlimLock(const SlimLock&) = delete;
    SlimLock& operator=(const SlimLock&) = delete;

    void lock();
    void unlock();

private:
    friend class SlimCondition;
    struct State;
    std::unique_ptr<State> state_;
};

class SlimCondition {
public:
    SlimCondition();
    ~SlimCondition();
    SlimCondition(const SlimCondition&) = delete;
    SlimCondition& operator=(const SlimCondition&) = delete;

    // Waits, the lock let go of meanwhile, until `ready` holds (tested with the lock held) or
    // `limit` has passed: `ready` then.
    template <class Ready>
    bool WaitFor(std::unique_lock<SlimLock>& lock, std::chrono::milliseconds limit, Ready ready) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!ready()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero()) return ready();
            Wait(lock, left);
        }
        return true;
    }

    void NotifyOne();
    void NotifyAll();

private:
    // One wait of at most `limit`, which may also end early for no reason.
    void Wait(std::unique_lock<SlimLock>& lock, std::chrono::milliseconds limit);

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Veridane::Os
