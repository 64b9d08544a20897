#pragma once
// The build's half of the thread pool (windows/ and posix/), and what both halves share.
#include <functional>

#include "os/ThreadPool.h"

namespace Veridane::Os::ThreadPool::Detail {

// Hands `work` to a thread of the pool: true when it took it (and `work` was moved from), false
// with `work` as it was when no thread or no memory for its record could be had.
[[nodiscard]] bool Submit(std::function<void()>& work, Hold hold) noexcept;

// Called where the work's record is allocated: throws std::bad_alloc where a test refuses it.
void Allocating(Hold hold);
// Whether a test refuses this submission a thread.
[[nodiscard]] bool ThreadRefused(Hold hold) noexcept;

// Runs the work, dropping whatever it throws: a pool thread has no one to hand it to.
void Guarded(const std::function<void()>& work) noexcept;

}  // namespace Veridane::Os::ThreadPool::Detail
