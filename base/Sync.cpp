/*
 * Implements the waiting primitives on std::condition_variable_any waits that also take a stop
 * token, so a fired token wakes a waiter without any notify from this code. Deadline folds a token
 * and an optional steady-clock instant into what Gate, Wake and RunAbandonable wait on, and none
 * of them needs calls in a set order. The spare threads form a process-wide pool: RunOnSpareThread
 * hands work to a thread idling in Serve when one is free, and otherwise starts a detached thread
 * that idles for SpareFor after each piece of work and then ends.
 */
#include "base/Sync.h"

#include <algorithm>
#include <deque>

namespace Veridane::Base {

// With an existing limit of now + 2 s, Within(5 s) keeps that limit; with none, it becomes now + 5
// s.
Deadline Deadline::Within(Clock::duration limit) const {
    auto candidate = Clock::now() + limit;
    if (at_ && *at_ < candidate) candidate = *at_;
    return {token_, candidate};
}

Deadline Deadline::WithToken(std::stop_token token) const {
    Deadline copy = *this;
    copy.token_ = std::move(token);
    return copy;
}

Deadline::Clock::duration Deadline::Remaining() const {
    // A fired token counts as over even when time is left.
    if (Stopped()) return Clock::duration::zero();
    if (!at_) return Clock::duration::max();
    auto left = *at_ - Clock::now();
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

int Deadline::RemainingMilliseconds(int cap) const {
    auto left = Remaining();
    if (left == Clock::duration::max()) return cap;
    // Rounding up keeps a poll from getting a zero timeout while time remains: 1.2 ms left gives
    // 2, and with a cap of 1000, 5 s left gives 1000.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, cap));
}

// The local condition variable is never notified and its predicate is always false, so only the
// time or the token ends the wait.
bool Deadline::Sleep() const {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    if (at_) {
        never.wait_until(lock, token_, *at_, [] { return false; });
    } else {
        never.wait(lock, token_, [] { return false; });
    }
    return token_.stop_requested();
}

// Each parent gets a callback that forwards its stop to source_; a parent that has already fired
// stops source_ at once, and the callbacks are unregistered when links_ is destroyed.
LinkedStop::LinkedStop(std::initializer_list<std::stop_token> parents) {
    links_.reserve(parents.size());
    for (const auto& parent : parents) links_.push_back(std::make_unique<std::stop_callback<Forward>>(parent, Forward{&source_}));
}

Gate::Permit& Gate::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        // The permit this one held goes back to its gate before the other permit's gate is taken
        // over.
        Release();
        gate_ = std::exchange(other.gate_, nullptr);
    }
    return *this;
}

void Gate::Permit::Release() {
    if (auto* gate = std::exchange(gate_, nullptr)) gate->Give();
}

Gate::Permit Gate::Take(const Deadline& deadline) {
    std::unique_lock lock(mutex_);
    auto free = [this] { return !taken_; };
    // Counted only while blocked, so Waiting() reports callers in the wait.
    ++waiting_;
    bool got = deadline.At() ? freed_.wait_until(lock, deadline.Token(), *deadline.At(), free)
                             : freed_.wait(lock, deadline.Token(), free);
    --waiting_;
    // A fired token gives up even a free permit: the caller asked to stop.
    if (!got || deadline.Stopped()) return Permit();
    taken_ = true;
    return Permit(this);
}

Gate::Permit Gate::Enter(std::stop_token token) {
    Permit permit = Take(std::move(token));
    if (!permit) throw Cancelled();
    return permit;
}

Gate::Permit Gate::TryTake() {
    std::lock_guard lock(mutex_);
    if (taken_) return Permit();
    taken_ = true;
    return Permit(this);
}

std::size_t Gate::Waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void Gate::Give() {
    {
        std::lock_guard lock(mutex_);
        taken_ = false;
    }
    // Notified after unlocking; one waiter is enough because there is only one permit to hand on.
    freed_.notify_one();
}

void Wake::Set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

bool Wake::Consume() {
    std::lock_guard lock(mutex_);
    return std::exchange(set_, false);
}

bool Wake::IsSet() {
    std::lock_guard lock(mutex_);
    return set_;
}

Wake::Result Wake::Wait(const Deadline& deadline) {
    std::unique_lock lock(mutex_);
    auto set = [this] { return set_; };
    if (deadline.At()) {
        changed_.wait_until(lock, deadline.Token(), *deadline.At(), set);
    } else {
        changed_.wait(lock, deadline.Token(), set);
    }
    // The slot is checked before the token, so a set signal is consumed and reported even when the
    // time passed or the token fired.
    if (std::exchange(set_, false)) return Result::Woken;
    return deadline.Stopped() ? Result::Stopped : Result::TimedOut;
}

namespace Detail {

namespace {

// Running counts live pool threads, Waiting those idling in Serve, and Started every thread
// started so far.
struct Spares {
    std::mutex Mutex;
    std::condition_variable Queued;
    std::deque<std::function<void()>> Work;
    std::size_t Running = 0;
    std::size_t Waiting = 0;
    std::size_t Started = 0;
};

// Never destroyed: a thread still waiting for work when the process exits must find it.
Spares& TheSpares() {
    static auto* spares = new Spares;
    return *spares;
}

void Serve(Spares& spares, std::function<void()> work) {
    for (;;) {
        work();
        // Dropping the finished function frees its captures before the thread idles.
        work = nullptr;
        std::unique_lock lock(spares.Mutex);
        ++spares.Waiting;
        // False only when SpareFor passed with nothing queued, and the thread then ends.
        bool more = spares.Queued.wait_for(lock, SpareFor, [&] { return !spares.Work.empty(); });
        --spares.Waiting;
        if (!more) {
            --spares.Running;
            return;
        }
        work = std::move(spares.Work.front());
        spares.Work.pop_front();
    }
}

}  // namespace

void RunOnSpareThread(std::function<void()> work) {
    Spares& spares = TheSpares();
    {
        std::lock_guard lock(spares.Mutex);
        // Each queued piece of work has a waiting thread of its own.
        if (spares.Work.size() < spares.Waiting) {
            spares.Work.push_back(std::move(work));
            spares.Queued.notify_one();
            return;
        }
        // Counted under the lock before the thread exists; Serve lowers Running when the thread
        // ends.
        ++spares.Started;
        ++spares.Running;
    }
    try {
        std::thread([&spares, work = std::move(work)]() mutable { Serve(spares, std::move(work)); }).detach();
    } catch (...) {
        // No thread to be had: the counts stay true for the caller, who hears of it.
        std::lock_guard lock(spares.Mutex);
        --spares.Started;
        --spares.Running;
        throw;
    }
}

SpareThreadCounts SpareThreads() {
    Spares& spares = TheSpares();
    std::lock_guard lock(spares.Mutex);
    return {spares.Running, spares.Waiting, spares.Started};
}

}  // namespace Detail

}  // namespace Veridane::Base
