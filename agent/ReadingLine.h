#pragma once
// Request lines to be read on the pool: a few at once, each reader going on with the next in
// line when it is done; those that come in faster wait in line, bounded in number and in what
// they hold: a line's room, not its length, and the entry itself, so that an empty line is not
// free. A flood of long lines fills the room long before a short one, such as a tray's, finds
// none. Past either bound a line is closed unread, and counted. Not thread-safe: its owner holds
// a lock around every call.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "agent/FloodTally.h"
#include "platform/PipeListener.h"

namespace Veridane::Agent {

class ReadingLine {
public:
    using Clock = std::chrono::steady_clock;
    struct Bounds {
        std::size_t AtOnce;  // lines read at once
        std::size_t Count;   // lines in line, at most
        std::size_t Bytes;   // what the lines in line hold, at most
    };
    struct Entry {
        std::unique_ptr<Platform::PipeRequest> Request;
        std::string Line;
    };
    enum class Arrival { ReadNow, InLine, Closed };

    explicit ReadingLine(Bounds bounds) : bounds_(bounds) {}

    // ReadNow: the caller reads it, and Done follows (or Unstarted, when no reader could be had);
    // InLine: the line has it; Closed: left with the caller, to be closed unread (counted, but
    // not after Close).
    [[nodiscard]] Arrival Arrive(Entry& entry, Clock::time_point now);
    // A reader is done: the next line for it to read, or none, and it stops.
    [[nodiscard]] std::optional<Entry> Done();
    // A line to be read now found no reader.
    void Unstarted() { --reading_; }
    // How many were closed unread, to log now: while lines keep coming faster than they are
    // read at most once a minute, and once the line is empty.
    [[nodiscard]] std::optional<std::size_t> UnreadToTell(Clock::time_point now) {
        return unread_.Due(now, lines_.empty());
    }
    // At the stop: closes every line in line unread, with no memory needed for it; from here every
    // line is closed. Then the count left untold.
    void Close();
    [[nodiscard]] std::optional<std::size_t> UnreadLeft() { return unread_.Rest(); }

    std::size_t Reading() const { return reading_; }
    std::size_t InLine() const { return lines_.size(); }
    std::size_t Held() const { return held_; }
    // What an entry in line holds.
    static std::size_t Holds(const Entry& entry) { return sizeof(Entry) + entry.Line.capacity(); }

private:
    const Bounds bounds_;
    std::deque<Entry> lines_;
    std::size_t reading_ = 0;
    std::size_t held_ = 0;
    bool closed_ = false;
    FloodTally unread_;
};

}  // namespace Veridane::Agent
