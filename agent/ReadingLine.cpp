/*
 * Keeps the counts behind the line. reading_ is the number of readers at work, and held_ is the
 * sum of Holds over lines_. Arrive raises held_ and Done lowers it, so Close can zero it along
 * with the clear.
 */
#include "agent/ReadingLine.h"

namespace Veridane::Agent {

ReadingLine::Arrival ReadingLine::Arrive(Entry& entry, Clock::time_point now) {
    if (closed_) return Arrival::Closed;
    if (reading_ < bounds_.AtOnce) {
        ++reading_;
        return Arrival::ReadNow;
    }
    std::size_t holds = Holds(entry);
    if (lines_.size() >= bounds_.Count || held_ + holds > bounds_.Bytes) {
        unread_.Add(now);
        return Arrival::Closed;
    }
    lines_.push_back(std::move(entry));
    held_ += holds;
    return Arrival::InLine;
}

std::optional<ReadingLine::Entry> ReadingLine::Done() {
    if (lines_.empty()) {
        --reading_;
        return std::nullopt;
    }
    Entry next = std::move(lines_.front());
    lines_.pop_front();
    held_ -= Holds(next);
    return next;
}

void ReadingLine::Close() {
    closed_ = true;
    lines_.clear();
    held_ = 0;
}

}  // namespace Veridane::Agent
