#include "os/ThreadPool.h"

#include <memory>

#include "base/Sync.h"

namespace Veridane::Os::ThreadPool {

namespace {

void Guarded(const std::function<void()>& work) noexcept {
    try {
        work();
    } catch (...) {
        // A pool thread has no one to hand it to.
    }
}

}  // namespace

// Every thread the spares give is a thread of its own while the work holds it.
void Run(std::function<void()> work, Hold) noexcept {
    try {
        // A copy: should no thread be had, the original still runs here.
        auto owned = std::make_shared<std::function<void()>>(work);
        Base::Detail::RunOnSpareThread([owned] { Guarded(*owned); });
        return;
    } catch (...) {
    }
    Guarded(work);
}

}  // namespace Veridane::Os::ThreadPool
