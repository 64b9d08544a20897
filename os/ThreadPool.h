#pragma once
// The system's pool of threads, for brief work that comes often: one of its threads is already
// there, where starting a thread of its own would cost the work more than the work itself.
#include <functional>

namespace Veridane::Os::ThreadPool {

// Runs `work` once, on a thread of the pool, or here before returning when none can be had.
// Whatever `work` throws is dropped: it must catch what it needs to know of.
void Run(std::function<void()> work) noexcept;

}  // namespace Veridane::Os::ThreadPool
