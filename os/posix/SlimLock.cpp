/*
 * SlimLock and SlimCondition wrap a std::mutex and a std::condition_variable in private State
 * structs, and Wait reaches into the lock's State to wait on its mutex.
 */
#include "os/SlimLock.h"

#include <condition_variable>
#include <mutex>

namespace Veridane::Os {

struct SlimLock::State {
    std::mutex Lock;
};

SlimLock::SlimLock() : state_(std::make_unique<State>()) {}
SlimLock::~SlimLock() = default;

void SlimLock::lock() { state_->Lock.lock(); }
void SlimLock::unlock() { state_->Lock.unlock(); }

struct SlimCondition::State {
    std::condition_variable Changed;
};

SlimCondition::SlimCondition() : state_(std::make_unique<State>()) {}
SlimCondition::~SlimCondition() = default;

void SlimCondition::Wait(std::unique_lock<SlimLock>& lock, std::chrono::milliseconds limit) {
    // The slim lock is held, and stays held after, through its own mutex.
    std::unique_lock held(lock.mutex()->state_->Lock, std::adopt_lock);
    state_->Changed.wait_for(held, limit);
    // Releasing keeps the adopted unique_lock from unlocking on destruction, so the caller's lock
    // still owns the mutex; wait_for's outcome is dropped, so callers recheck their condition.
    held.release();
}

void SlimCondition::NotifyOne() { state_->Changed.notify_one(); }
void SlimCondition::NotifyAll() { state_->Changed.notify_all(); }

}  // namespace Veridane::Os
