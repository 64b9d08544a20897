#include "os/ThreadPool.h"

#include <windows.h>

#include <memory>

namespace Veridane::Os::ThreadPool {

namespace {

void Guarded(const std::function<void()>& work) noexcept {
    try {
        work();
    } catch (...) {
        // A pool thread has no one to hand it to.
    }
}

void CALLBACK Trampoline(PTP_CALLBACK_INSTANCE, void* context) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(context));
    Guarded(*work);
}

}  // namespace

void Run(std::function<void()> work) noexcept {
    std::unique_ptr<std::function<void()>> owned;
    try {
        owned = std::make_unique<std::function<void()>>(std::move(work));
    } catch (...) {
        // Not moved from: the allocation failed first.
        return Guarded(work);
    }
    if (::TrySubmitThreadpoolCallback(&Trampoline, owned.get(), nullptr)) {
        owned.release();
        return;
    }
    Guarded(*owned);
}

}  // namespace Veridane::Os::ThreadPool
