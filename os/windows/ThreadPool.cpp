#include <windows.h>

#include <memory>

#include "os/ThreadPoolSubmit.h"

namespace Veridane::Os::ThreadPool::Detail {

namespace {

struct Submitted {
    std::function<void()> Work;
    Hold Holds = Hold::Brief;
};

void CALLBACK Trampoline(PTP_CALLBACK_INSTANCE instance, void* context) {
    std::unique_ptr<Submitted> submitted(static_cast<Submitted*>(context));
    // The pool counts this thread as taken for long and starts another for the next work.
    if (submitted->Holds == Hold::MayBlock) (void)::CallbackMayRunLong(instance);
    Guarded(submitted->Work);
}

}  // namespace

bool Submit(std::function<void()>& work, Hold hold) noexcept {
    std::unique_ptr<Submitted> owned;
    try {
        Allocating(hold);
        owned = std::make_unique<Submitted>();
    } catch (...) {
        return false;
    }
    if (ThreadRefused(hold)) return false;
    // Moved only once the record is there, and given back when the pool does not take it.
    owned->Work = std::move(work);
    owned->Holds = hold;
    if (::TrySubmitThreadpoolCallback(&Trampoline, owned.get(), nullptr)) {
        owned.release();
        return true;
    }
    work = std::move(owned->Work);
    return false;
}

}  // namespace Veridane::Os::ThreadPool::Detail
