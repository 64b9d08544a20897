#pragma once
// The system's pool of threads, for work that comes often: one of its threads is already there,
// where starting a thread of its own would cost the work more than the work itself.
#include <cstddef>
#include <functional>

namespace Veridane::Os::ThreadPool {

// How the work holds its thread: briefly, or while it waits for something outside (a pipe,
// another process), which lets the pool give what comes meanwhile another thread at once.
enum class Hold { Brief, MayBlock };

// Runs `work` once, on a thread of the pool, or here before returning when none can be had.
// Whatever `work` throws is dropped: it must catch what it needs to know of.
void Run(std::function<void()> work, Hold hold = Hold::Brief) noexcept;

// Runs `work` once on a thread of the pool: true. False when none can be had: `work` is left as
// it was, not run.
[[nodiscard]] bool TryRun(std::function<void()>& work, Hold hold = Hold::Brief) noexcept;

// For tests: the next `count` submissions held so find no thread to be had, as when the system
// has none left to give; with `allocation`, no memory for the work's record instead.
void RefuseNext(Hold hold, std::size_t count, bool allocation = false) noexcept;

}  // namespace Veridane::Os::ThreadPool
