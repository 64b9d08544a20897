#pragma once
// The system's pool of threads, for work that comes often: one of its threads is already there,
// where starting a thread of its own would cost the work more than the work itself.
#include <functional>

namespace Veridane::Os::ThreadPool {

// How the work holds its thread: briefly, or while it waits for something outside (a pipe,
// another process), which lets the pool give what comes meanwhile another thread at once.
enum class Hold { Brief, MayBlock };

// Runs `work` once, on a thread of the pool, or here before returning when none can be had.
// Whatever `work` throws is dropped: it must catch what it needs to know of.
void Run(std::function<void()> work, Hold hold = Hold::Brief) noexcept;

}  // namespace Veridane::Os::ThreadPool
