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
    Base::DateTimeOffset StartedAt;
    Base::DateTimeOffset EndedAt;

    // The times compare as instants, whatever their offsets.
    friend bool operator==(const AppSession&, const AppSession&) = default;
};

class AppSessionBuilder {
public:
    using IdGenerator = std::function<std::string()>;

    static constexpr Base::Ticks SampleGap = std::chrono::seconds(60);
    static constexpr Base::Ticks IdleLimit = std::chrono::seconds(600);
    static constexpr Base::Ticks AbsenceLimit = std::chrono::seconds(120);
    static constexpr Base::Ticks SessionCap = std::chrono::hours(12);
    static constexpr Base::Ticks MinimumLength = std::chrono::seconds(5);

    struct Open {
        std::string Id;
        std::string App;
        Base::DateTimeOffset Start;
        // The last sample at which this application was in front.
        Base::DateTimeOffset LastSeen;
    };

    // Without a generator, ids are random GUIDs written as 32 lower-case hex digits.
    explicit AppSessionBuilder(IdGenerator idGenerator = {});

    // One foreground sample: the monitored application in front, or none. Returns the sessions
    // it closed (at most two).
    std::vector<AppSession> Sample(Base::DateTimeOffset now, const std::optional<std::string>& app,
                                   Base::DateTimeOffset lastInput);
    // The open session as it stands, ending at the last input or last sighting; none while it
    // is shorter than the minimum.
    std::optional<AppSession> Current() const;
    // The session being measured, however short it is yet.
    const std::optional<Open>& OpenSession() const { return open_; }
    // Closes the open session, ending it no later than `at`.
    std::vector<AppSession> End(Base::DateTimeOffset at);
    // Closes the open session into `closed` when it is long enough.
    void Finish(std::vector<AppSession>& closed, std::optional<Base::DateTimeOffset> end);

    static std::string NewId();

private:
    void Begin(const std::string& app, Base::DateTimeOffset now);

    IdGenerator idGenerator_;
    std::optional<Open> open_;
    std::optional<Base::DateTimeOffset> lastSample_;
    Base::DateTimeOffset lastInput_ = Base::DateTimeOffset::MinValue();
};

}  // namespace Veridane::Core
