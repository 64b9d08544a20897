#pragma once
// The waiting primitives every blocking call of the program uses: a stop token with a time
// limit, a one-permit lock and a one-slot signal, each waited on with a stop token, and the
// exception that unwinds work its own stop token ended.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace Veridane::Base {

// The caller's own stop token ended the wait or the call: there is no result to hand back, so
// the work unwinds to the caller's boundary.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("The operation was cancelled.") {}
};

// A stop token combined with an optional point in time after which the work is given up.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // No limit and nothing to stop it.
    Deadline() = default;
    explicit Deadline(std::stop_token token) : token_(std::move(token)) {}
    Deadline(std::stop_token token, Clock::time_point at) : token_(std::move(token)), at_(at) {}
    Deadline(std::stop_token token, Clock::duration limit) : Deadline(std::move(token), Clock::now() + limit) {}

    static Deadline After(Clock::duration limit, std::stop_token token = {}) { return {std::move(token), limit}; }

    // The same token with the earlier of this limit and now + limit.
    [[nodiscard]] Deadline Within(Clock::duration limit) const;
    // The same limit watched by another token.
    [[nodiscard]] Deadline WithToken(std::stop_token token) const;

    const std::stop_token& Token() const { return token_; }
    const std::optional<Clock::time_point>& At() const { return at_; }

    // The token fired.
    bool Stopped() const { return token_.stop_requested(); }
    // The time passed (whether or not the token fired).
    bool Expired() const { return at_ && Clock::now() >= *at_; }
    bool Over() const { return Stopped() || Expired(); }
    // Zero once over; Clock::duration::max() without a limit.
    Clock::duration Remaining() const;
    // Remaining() in whole milliseconds rounded up, capped at `cap` (for poll-style calls); 0 once over.
    int RemainingMilliseconds(int cap) const;

    // Sleeps until the deadline or the token fires; true when the token fired.
    bool Sleep() const;

private:
    std::stop_token token_;
    std::optional<Clock::time_point> at_;
};

// A stop source that fires when any of its parents fires, or when asked to.
class LinkedStop {
public:
    explicit LinkedStop(std::initializer_list<std::stop_token> parents);
    LinkedStop(const LinkedStop&) = delete;
    LinkedStop& operator=(const LinkedStop&) = delete;

    std::stop_token Token() const { return source_.get_token(); }
    void Stop() { source_.request_stop(); }

private:
    struct Forward {
        std::stop_source* Target;
        void operator()() const noexcept { Target->request_stop(); }
    };
    std::stop_source source_;
    std::vector<std::unique_ptr<std::stop_callback<Forward>>> links_;
};

// A one-permit lock. Taking it waits until it is free or the token fires.
class Gate {
public:
    // Owns the permit while it lives; empty when taking it was given up.
    class Permit {
    public:
        Permit() = default;
        explicit Permit(Gate* gate) : gate_(gate) {}
        Permit(Permit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept;
        ~Permit() { Release(); }
        explicit operator bool() const { return gate_ != nullptr; }
        void Release();

    private:
        Gate* gate_ = nullptr;
    };

    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Waits for the permit; an empty permit when the deadline passed or its token fired first.
    [[nodiscard]] Permit Take(const Deadline& deadline);
    [[nodiscard]] Permit Take(std::stop_token token) { return Take(Deadline(std::move(token))); }
    // For work that cannot go on without the permit: throws Cancelled when the token fires first.
    [[nodiscard]] Permit Enter(std::stop_token token);
    [[nodiscard]] Permit TryTake();
    // How many wait for the permit now.
    std::size_t Waiting();

private:
    void Give();

    std::mutex mutex_;
    std::condition_variable_any freed_;
    bool taken_ = false;
    std::size_t waiting_ = 0;
};

// A one-slot signal: setting it while set changes nothing; a wait consumes it.
class Wake {
public:
    enum class Result { Woken, TimedOut, Stopped };

    Wake() = default;
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    void Set();
    // Clears the slot; true when it was set.
    bool Consume();
    bool IsSet();

    // Waits for the signal, then consumes it. A set signal wins over a fired token or a passed limit.
    [[nodiscard]] Result Wait(const Deadline& deadline);
    [[nodiscard]] Result Wait(std::stop_token token, Deadline::Clock::duration limit) {
        return Wait(Deadline(std::move(token), limit));
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool set_ = false;
};

namespace Detail {

// How long a thread that ran abandonable work waits for more before it ends.
inline constexpr std::chrono::seconds SpareFor{2};

// Runs `work` on a thread that is waiting for more after earlier work, or on a new one when none
// is: a name lookup after another costs no thread start, and a thread still held by abandoned
// work is never given more. Throws std::system_error when no thread can be started.
void RunOnSpareThread(std::function<void()> work);

// For tests: the threads that run, those of them waiting for work, and the threads started so far.
struct SpareThreadCounts {
    std::size_t Running = 0;
    std::size_t Waiting = 0;
    std::size_t Started = 0;
};
SpareThreadCounts SpareThreads();

}  // namespace Detail

// Runs `work` on a thread other than the caller's and waits for its result under the deadline.
// Work still running when the deadline passes or its token fires is abandoned: it finishes on
// its own and its result is dropped. For blocking calls that cannot be cancelled (name lookups).
template <class R, class F>
std::optional<R> RunAbandonable(const Deadline& deadline, F work) {
    struct Shared {
        std::mutex Mutex;
        std::condition_variable_any Done;
        std::optional<R> Result;
    };
    auto shared = std::make_shared<Shared>();
    Detail::RunOnSpareThread([shared, work = std::move(work)]() mutable {
        R result = work();
        std::lock_guard lock(shared->Mutex);
        shared->Result.emplace(std::move(result));
        shared->Done.notify_all();
    });
    std::unique_lock lock(shared->Mutex);
    auto ready = [&] { return shared->Result.has_value(); };
    if (deadline.At()) {
        shared->Done.wait_until(lock, deadline.Token(), *deadline.At(), ready);
    } else {
        shared->Done.wait(lock, deadline.Token(), ready);
    }
    return std::move(shared->Result);
}

}  // namespace Veridane::Base
