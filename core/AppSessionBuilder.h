#pragma once
// Turns foreground samples into app sessions: spans during which one monitored application was
// in front and the user was at the machine. A pure state machine over the times it is given;
// not thread-safe (its one user calls it under a lock).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/DateTime.h"

namespace Veridane::Core {

struct AppSession {
    std::string Id;
    std::string App;
    DateTimeOffset StartedAt;
    DateTimeOffset EndedAt;

    // The times compare as instants, whatever their offsets.
    friend bool operator==(const AppSession&, const AppSession&) = default;
};

class AppSessionBuilder {
public:
    using IdGenerator = std::function<std::string()>;

    static constexpr Ticks SampleGap = std::chrono::seconds(60);
    static constexpr Ticks IdleLimit = std::chrono::seconds(600);
    static constexpr Ticks AbsenceLimit = std::chrono::seconds(120);
    static constexpr Ticks SessionCap = std::chrono::hours(12);
    static constexpr Ticks MinimumLength = std::chrono::seconds(5);

    struct Open {
        std::string Id;
        std::string App;
        DateTimeOffset Start;
        // The last sample at which this application was in front.
        DateTimeOffset LastSeen;
    };

    // Without a generator, ids are random GUIDs written as 32 lower-case hex digits.
    explicit AppSessionBuilder(IdGenerator idGenerator = {});

    // One foreground sample: the monitored application in front, or none. Returns the sessions
    // it closed (at most two).
    std::vector<AppSession> Sample(DateTimeOffset now, const std::optional<std::string>& app, DateTimeOffset lastInput);
    // The open session as it stands, ending at the last input or last sighting; none while it
    // is shorter than the minimum.
    std::optional<AppSession> Current() const;
    // The session being measured, however short it is yet.
    const std::optional<Open>& OpenSession() const { return open_; }
    // Closes the open session, ending it no later than `at`.
    std::vector<AppSession> End(DateTimeOffset at);
    // Closes the open session into `closed` when it is long enough.
    void Finish(std::vector<AppSession>& closed, std::optional<DateTimeOffset> end);

    static std::string NewId();

private:
    void Begin(const std::string& app, DateTimeOffset now);

    IdGenerator idGenerator_;
    std::optional<Open> open_;
    std::optional<DateTimeOffset> lastSample_;
    DateTimeOffset lastInput_ = DateTimeOffset::MinValue();
};

}  // namespace Veridane::Core
