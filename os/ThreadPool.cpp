#include "os/ThreadPool.h"

#include <atomic>
#include <new>

#include "os/ThreadPoolSubmit.h"

namespace Veridane::Os::ThreadPool {

namespace {

// Refusals left, by hold: of a thread, of an allocation.
std::atomic<std::size_t> refused[2][2];

std::atomic<std::size_t>& Refusals(Hold hold, bool allocation) {
    return refused[hold == Hold::MayBlock][allocation];
}

// Takes one refusal off the count, if any is left.
bool TakeOne(std::atomic<std::size_t>& count) noexcept {
    std::size_t left = count.load();
    while (left > 0 && !count.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

}  // namespace

void Run(std::function<void()> work, Hold hold) noexcept {
    if (!TryRun(work, hold)) Detail::Guarded(work);
}

bool TryRun(std::function<void()>& work, Hold hold) noexcept { return Detail::Submit(work, hold); }

void RefuseNext(Hold hold, std::size_t count, bool allocation) noexcept { Refusals(hold, allocation) = count; }

namespace Detail {

void Allocating(Hold hold) {
    if (TakeOne(Refusals(hold, true))) throw std::bad_alloc();
}

bool ThreadRefused(Hold hold) noexcept { return TakeOne(Refusals(hold, false)); }

void Guarded(const std::function<void()>& work) noexcept {
    try {
        work();
    } catch (...) {
        // A pool thread has no one to hand it to.
    }
}

}  // namespace Detail

}  // namespace Veridane::Os::ThreadPool
