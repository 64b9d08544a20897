#include "ui/CallWorkers.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "os/SlimLock.h"

namespace Veridane::Ui {

// The lock and conditions are the slim ones: a piece handed to a waiting worker, and the worker's
// wait for the next, then make no request of Wine's server.
struct CallWorkers::State {
    Os::SlimLock Mutex;
    // Work joined the line, or the workers are to end.
    Os::SlimCondition Queued;
    // Work was done or a worker ended.
    Os::SlimCondition Changed;
    // Each piece in a node of its own, made before it joins: joining and leaving the line, or
    // taking a piece back out of it, allocate nothing and cannot fail.
    std::list<std::function<void()>> Line;
    std::size_t Most = 1;
    std::chrono::milliseconds IdleFor{0};
    std::size_t Workers = 0;
    std::size_t Idle = 0;
    std::size_t Busy = 0;
    bool Ending = false;
};

namespace {

void Guarded(const std::function<void()>& work) noexcept {
    try {
        work();
    } catch (...) {
        // A worker has no one to hand it to.
    }
}

}  // namespace

CallWorkers::CallWorkers(std::size_t most, std::chrono::milliseconds idleFor, StartThread start)
    : state_(std::make_shared<State>()), start_(std::move(start)) {
    state_->Most = std::max<std::size_t>(most, 1);
    state_->IdleFor = idleFor;
}

CallWorkers::~CallWorkers() {
    {
        std::lock_guard lock(state_->Mutex);
        state_->Ending = true;
    }
    state_->Queued.NotifyAll();
}

void CallWorkers::Detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

void CallWorkers::Run(std::function<void()> work) noexcept {
    std::list<std::function<void()>> mine;
    try {
        mine.emplace_back();
    } catch (...) {
        // No memory for its place in line.
        return Guarded(work);
    }
    mine.front() = std::move(work);

    State& state = *state_;
    std::unique_lock lock(state.Mutex);
    auto placed = mine.begin();
    state.Line.splice(state.Line.end(), mine);
    // Each piece in line has a waiting worker of its own.
    if (state.Line.size() <= state.Idle) {
        lock.unlock();
        state.Queued.NotifyOne();
        return;
    }
    // Every worker is taken: the first to be free takes it.
    if (state.Workers >= state.Most) return;
    ++state.Workers;
    try {
        // Started under the lock, so that the line cannot move before a failure is known.
        start_([shared = state_] { Serve(shared); });
        return;
    } catch (...) {
    }
    --state.Workers;
    // No thread to be had: it leaves the line and runs here.
    mine.splice(mine.end(), state.Line, placed);
    lock.unlock();
    Guarded(mine.front());
}

void CallWorkers::Serve(const std::shared_ptr<State>& shared) {
    State& state = *shared;
    std::unique_lock lock(state.Mutex);
    for (;;) {
        ++state.Idle;
        state.Queued.WaitFor(lock, state.IdleFor, [&] { return !state.Line.empty() || state.Ending; });
        --state.Idle;
        if (state.Line.empty()) break;
        std::list<std::function<void()>> mine;
        mine.splice(mine.end(), state.Line, state.Line.begin());
        ++state.Busy;
        lock.unlock();
        Guarded(mine.front());
        // What the work holds goes before the worker counts as free.
        mine.clear();
        lock.lock();
        --state.Busy;
        state.Changed.NotifyAll();
    }
    --state.Workers;
    state.Changed.NotifyAll();
}

CallWorkers::Counts CallWorkers::Now() const {
    std::lock_guard lock(state_->Mutex);
    return {state_->Workers, state_->Idle, state_->Line.size()};
}

bool CallWorkers::WaitQuiet(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->Mutex);
    return state_->Changed.WaitFor(lock, limit, [&] { return state_->Line.empty() && state_->Busy == 0; });
}

}  // namespace Veridane::Ui
