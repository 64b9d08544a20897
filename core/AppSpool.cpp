#include "core/AppSpool.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "base/UnicodeText.h"
#include "core/TextPatterns.h"

namespace Veridane::Core {

// A null entry (only a hand-edited file holds one) is no session: no rule looks at it, and the
// trim, which keeps sessions only, leaves it out.

int AppSpool::Accept(AppActivityState& state, const std::vector<std::optional<AppSessionReport>>& reports,
                     const std::unordered_set<std::string>& monitored, Base::DateTimeOffset now,
                     std::optional<Base::DateTimeOffset> cap, std::uint32_t reporterPid, std::int64_t reporterStarted) {
    if (!state.Sessions) state.Sessions.emplace();
    auto& sessions = *state.Sessions;

    // New sessions wait in `added` until the end, so that the pointers in the index stay valid
    // while the reports are merged.
    std::vector<SpooledAppSession> added;
    added.reserve(reports.size());
    // The index holds the reported ids alone (the reports outlive this call), each with the
    // first spooled session of that id: a batch into a full spool looks each spooled id up in a
    // map of the batch's size instead of building a map of the whole spool.
    std::unordered_map<std::string_view, SpooledAppSession*> byId;
    byId.reserve(reports.size());
    for (const auto& report : reports)
        if (report && report->Id) byId.emplace(*report->Id, nullptr);
    for (auto& session : sessions) {
        if (!session || !session->Id) continue;
        if (auto found = byId.find(*session->Id); found != byId.end() && !found->second) found->second = &*session;
    }

    int taken = 0;
    for (const auto& report : reports) {
        if (!report || !report->Id || !report->App) continue;
        const std::string& id = *report->Id;
        std::string app = Base::UnicodeText::ToLowerInvariant(*report->App);
        Base::DateTimeOffset end = cap && *cap < report->EndedAt ? *cap : report->EndedAt;
        if (!TextPatterns::IdRegex.IsMatch(id) || !monitored.contains(app)) continue;
        // Differences, not now ± a span: the times come from outside and may lie anywhere.
        if (now - report->StartedAt > EarliestStart) continue;
        if (report->EndedAt - now > LatestEnd) continue;
        if (end <= report->StartedAt) continue;
        if (report->EndedAt - report->StartedAt > LongestSession) continue;

        // Every reported id is in the index.
        SpooledAppSession*& known = byId.find(id)->second;
        SpooledAppSession* session = known;
        if (session) {
            if (session->App != app) continue;
        } else {
            session = known = &added.emplace_back();
            session->Id = id;
            session->App = app;
            session->StartedAt = report->StartedAt;
        }
        session->EndedAt = end;
        session->Open = cap ? false : report->Open;
        session->ReporterPid = reporterPid;
        session->ReporterStarted = reporterStarted;
        session->ReportedAt = now;
        ++taken;
    }
    for (auto& session : added) sessions.emplace_back(std::move(session));

    std::vector<size_t> order;
    order.reserve(sessions.size());
    for (size_t i = 0; i < sessions.size(); ++i)
        if (sessions[i]) order.push_back(i);
    if (order.size() > Capacity) {
        // Sorting indexes moves each session once, not once per comparison.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return sessions[a]->StartedAt > sessions[b]->StartedAt; });
        std::vector<std::optional<SpooledAppSession>> kept;
        kept.reserve(Capacity + BatchSize);
        for (size_t i = 0; i < Capacity; ++i) kept.push_back(std::move(sessions[order[i]]));
        sessions = std::move(kept);
    }
    return taken;
}

int AppSpool::CloseAbandoned(AppActivityState& state, const AliveTest& alive, Base::DateTimeOffset now) {
    if (!state.Sessions) return 0;
    int closed = 0;
    for (auto& session : *state.Sessions) {
        if (!session || !session->Open) continue;
        if (now - session->ReportedAt >= AbandonedAfter || !alive(session->ReporterPid, session->ReporterStarted)) {
            session->Open = false;
            ++closed;
        }
    }
    return closed;
}

int AppSpool::DropExpired(AppActivityState& state, Base::DateTimeOffset now) {
    if (!state.Sessions) return 0;
    auto removed = std::erase_if(*state.Sessions, [&](const std::optional<SpooledAppSession>& session) {
        return session && !session->Open && now - session->StartedAt > ExpiredAfter;
    });
    return static_cast<int>(removed);
}

std::vector<SpooledAppSession> AppSpool::Ready(const AppActivityState& state, Base::DateTimeOffset now) {
    std::vector<SpooledAppSession> batch;
    if (!state.Sessions) return batch;
    const auto& sessions = *state.Sessions;
    std::vector<size_t> ready;
    for (size_t i = 0; i < sessions.size(); ++i) {
        const auto& session = sessions[i];
        if (session && !session->Open && session->EndedAt - now <= ReadyWithin) ready.push_back(i);
    }
    // The index breaks ties, which keeps equal starts in spool order.
    auto earlier = [&](size_t a, size_t b) {
        return sessions[a]->StartedAt != sessions[b]->StartedAt ? sessions[a]->StartedAt < sessions[b]->StartedAt
                                                                : a < b;
    };
    size_t n = std::min(ready.size(), BatchSize);
    std::partial_sort(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(n), ready.end(), earlier);
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) batch.push_back(*sessions[ready[i]]);
    return batch;
}

int AppSpool::Remove(AppActivityState& state, const std::vector<SpooledAppSession>& sent) {
    if (!state.Sessions || sent.empty()) return 0;
    std::unordered_set<std::string_view> ids;
    for (const auto& session : sent)
        if (session.Id) ids.insert(*session.Id);
    auto removed = std::erase_if(*state.Sessions, [&](const std::optional<SpooledAppSession>& session) {
        return session && session->Id && ids.contains(*session->Id);
    });
    return static_cast<int>(removed);
}

}  // namespace Veridane::Core
