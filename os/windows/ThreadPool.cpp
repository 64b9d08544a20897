#include "os/ThreadPool.h"

#include <windows.h>

#include <memory>

namespace Veridane::Os::ThreadPool {

namespace {

struct Submitted {
    std::function<void()> Work;
    Hold Holds;
};

void Guarded(const std::function<void()>& work) noexcept {
    try {
        work();
    } catch (...) {
        // A pool thread has no one to hand it to.
    }
}

void CALLBACK Trampoline(PTP_CALLBACK_INSTANCE instance, void* context) {
    std::unique_ptr<Submitted> submitted(static_cast<Submitted*>(context));
    // The pool counts this thread as taken for long and starts another for the next work.
    if (submitted->Holds == Hold::MayBlock) (void)::CallbackMayRunLong(instance);
    Guarded(submitted->Work);
}

}  // namespace

void Run(std::function<void()> work, Hold hold) noexcept {
    std::unique_ptr<Submitted> owned;
    try {
        owned = std::make_unique<Submitted>();
    } catch (...) {
        return Guarded(work);
    }
    // Moved only once the allocation is done, so that a failed one still runs the work here.
    owned->Work = std::move(work);
    owned->Holds = hold;
    if (::TrySubmitThreadpoolCallback(&Trampoline, owned.get(), nullptr)) {
        owned.release();
        return;
    }
    Guarded(owned->Work);
}

}  // namespace Veridane::Os::ThreadPool
