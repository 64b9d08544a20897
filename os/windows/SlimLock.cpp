#include "os/SlimLock.h"

#include <windows.h>

namespace Veridane::Os {

struct SlimLock::State {
    SRWLOCK Lock = SRWLOCK_INIT;
};

SlimLock::SlimLock() : state_(std::make_unique<State>()) {}
SlimLock::~SlimLock() = default;

void SlimLock::lock() { ::AcquireSRWLockExclusive(&state_->Lock); }
void SlimLock::unlock() { ::ReleaseSRWLockExclusive(&state_->Lock); }

}  // namespace Veridane::Os
