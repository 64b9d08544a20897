#include "os/SlimLock.h"

#include <mutex>

namespace Veridane::Os {

struct SlimLock::State {
    std::mutex Lock;
};

SlimLock::SlimLock() : state_(std::make_unique<State>()) {}
SlimLock::~SlimLock() = default;

void SlimLock::lock() { state_->Lock.lock(); }
void SlimLock::unlock() { state_->Lock.unlock(); }

}  // namespace Veridane::Os
