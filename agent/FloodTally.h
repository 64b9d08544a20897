#pragma once
// Connections closed unanswered in a flood, counted so that the log tells of them while the flood
// lasts, at most once a minute, and once at its end: never a line per connection, whatever the
// flood's rhythm. A flood of short bursts, its line idle after each, is one flood: its ends are
// told at most once a minute too. Not thread-safe: its owner holds a lock around every call.
#include <chrono>
#include <cstddef>
#include <optional>

namespace Veridane::Agent {

class FloodTally {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes Every{1};

    // One more connection closed unanswered.
    void Add(Clock::time_point now) {
        if (count_++ == 0) since_ = now;
    }

    // The count to tell now, if any, from here counted afresh: a minute after the first one not yet
    // told, or at the end of the flood (`over`: its line is idle), unless an end was told less than
    // a minute ago; then that count waits for the next telling.
    [[nodiscard]] std::optional<std::size_t> Due(Clock::time_point now, bool over) {
        if (count_ == 0) return std::nullopt;
        if (over) idled_ = true;
        bool minute = now - since_ >= Every;
        bool end = over && (!lastEnd_ || now - *lastEnd_ >= Every);
        if (!minute && !end) return std::nullopt;
        // A telling after the line was idle tells of an end.
        if (idled_) lastEnd_ = now;
        idled_ = false;
        return Take();
    }

    // Whatever is left untold, at the stop.
    [[nodiscard]] std::optional<std::size_t> Rest() {
        if (count_ == 0) return std::nullopt;
        return Take();
    }

private:
    std::size_t Take() {
        std::size_t count = count_;
        count_ = 0;
        return count;
    }

    std::size_t count_ = 0;
    Clock::time_point since_{};  // when the first of those counted was closed
    bool idled_ = false;         // the line was idle with some of them counted
    std::optional<Clock::time_point> lastEnd_;
};

}  // namespace Veridane::Agent
