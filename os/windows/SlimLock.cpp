/*
 * Wraps a Windows slim reader/writer lock, always taken in exclusive mode, and a Windows condition
 * variable, each in a heap-allocated State so the header carries no Windows types.
 * SlimCondition::Wait releases the given lock while it sleeps and holds it again when it returns,
 * so it works with std::unique_lock<SlimLock>.
 */
#include "os/SlimLock.h"

#include <windows.h>

#include <algorithm>

namespace Veridane::Os {

struct SlimLock::State {
    SRWLOCK Lock = SRWLOCK_INIT;
};

SlimLock::SlimLock() : state_(std::make_unique<State>()) {}
SlimLock::~SlimLock() = default;

void SlimLock::lock() { ::AcquireSRWLockExclusive(&state_->Lock); }
void SlimLock::unlock() { ::ReleaseSRWLockExclusive(&state_->Lock); }

struct SlimCondition::State {
    CONDITION_VARIABLE Changed = CONDITION_VARIABLE_INIT;
};

SlimCondition::SlimCondition() : state_(std::make_unique<State>()) {}
SlimCondition::~SlimCondition() = default;

// Returns on a wake, on the timeout or spuriously without saying which, so callers must recheck
// their condition; the caller must hold the lock, and the SRWLOCK is reached through the lock's
// own State.
void SlimCondition::Wait(std::unique_lock<SlimLock>& lock, std::chrono::milliseconds limit) {
    // A longer limit waits the longest finite time instead, and its caller waits again.
    auto milliseconds = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(limit.count(), INFINITE - 1));
    ::SleepConditionVariableSRW(&state_->Changed, &lock.mutex()->state_->Lock, milliseconds, 0);
}

void SlimCondition::NotifyOne() { ::WakeConditionVariable(&state_->Changed); }
void SlimCondition::NotifyAll() { ::WakeAllConditionVariable(&state_->Changed); }

}  // namespace Veridane::Os
