#pragma once
// The rules of the app-session spool: which reported sessions it takes and how it merges them,
// when an open one is given up or an old one thrown away, which go into the next upload and how
// uploaded ones leave. Pure functions over the state; the caller serialises calls on one state
// and saves it when a rule reports a change.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/AgentRecords.h"

namespace Veridane::Core {

class AppSpool {
public:
    static constexpr Base::Ticks EarliestStart = std::chrono::days(30);
    static constexpr Base::Ticks LatestEnd = std::chrono::minutes(1);
    static constexpr Base::Ticks LongestSession = std::chrono::hours(24);
    static constexpr size_t Capacity = 2000;
    static constexpr Base::Ticks AbandonedAfter = std::chrono::hours(1);
    static constexpr Base::Ticks ExpiredAfter = std::chrono::days(34);
    static constexpr Base::Ticks ReadyWithin = std::chrono::minutes(4);
    static constexpr size_t BatchSize = 100;

    // Whether the process with this id and creation time still runs.
    using AliveTest = std::function<bool(std::uint32_t pid, std::int64_t started)>;

    // Takes the valid reports of monitored applications and merges them by id; with a cap they
    // end no later than it and are stored closed. Returns the number taken.
    [[nodiscard]] static int Accept(AppActivityState& state, const std::vector<std::optional<AppSessionReport>>& reports,
                      const std::unordered_set<std::string>& monitored, Base::DateTimeOffset now,
                      std::optional<Base::DateTimeOffset> cap, std::uint32_t reporterPid, std::int64_t reporterStarted);
    // Closes open sessions not reported for an hour or whose reporter no longer runs.
    [[nodiscard]] static int CloseAbandoned(AppActivityState& state, const AliveTest& alive, Base::DateTimeOffset now);
    // Removes closed sessions that started too long ago for the server to take.
    [[nodiscard]] static int DropExpired(AppActivityState& state, Base::DateTimeOffset now);
    // The next upload: at most 100 closed sessions, oldest start first. Copies, so that the
    // batch stays valid while the spool changes during the upload.
    [[nodiscard]] static std::vector<SpooledAppSession> Ready(const AppActivityState& state, Base::DateTimeOffset now);
    // Removes every spooled session whose id is among the sent ones.
    [[nodiscard]] static int Remove(AppActivityState& state, const std::vector<SpooledAppSession>& sent);
};

}  // namespace Veridane::Core
