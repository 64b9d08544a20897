// AppSpool on a full spool of 2,000 sessions, against a reference that does the same work with
// the same rules over a plain vector kept sorted by id: Accept of one report batch of 100,
// CloseAbandoned, Ready, and the spool work of one upload (DropExpired, Ready, Remove). Also the
// path the agent really calls: AppActivity.Report, which takes the batch and saves
// "app-activity.json", against the reference's accept and the same save. Goal: every spool call
// well under 1 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "bench/BenchRatio.h"

#include "agent/AppActivity.h"
#include "base/UnicodeText.h"
#include "core/AppSpool.h"
#include "core/ConfigStore.h"
#include "core/TextPatterns.h"
#include "os/Clock.h"
#include "platform/simulated/SimulatedProcesses.h"
#include "tests/support/TestSupport.h"

using namespace Veridane::Base;
using namespace Veridane::Core;
using namespace Veridane::Api;

namespace {

const DateTimeOffset Now = *ParseIso8601("2026-03-02T12:00:00+00:00", Veridane::Os::Clock::LocalOffsetMinutesForLocal);
const std::unordered_set<std::string> Monitored = {"chrome.exe", "code.exe", "steam.exe", "discord.exe"};
// The simulated platform's own process: the reporter that AppActivity takes sessions from.
constexpr std::uint32_t OwnPid = 1000;

std::string IdOf(int n) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", n * 2654435761u);
    return id;
}

const char* AppOf(int n) {
    static const char* apps[] = {"chrome.exe", "Code.exe", "steam.exe", "discord.exe"};
    return apps[n % 4];
}

// 2,000 sessions over the last days, most closed, in report order; a few of the open ones were
// last reported over an hour ago.
AppActivityState FullSpool() {
    AppActivityState state;
    for (int i = 0; i < 2000; ++i) {
        SpooledAppSession s;
        s.Id = IdOf(i);
        s.App = Veridane::Base::UnicodeText::ToLowerInvariant(AppOf(i));
        s.StartedAt = Now - std::chrono::minutes(3 * (2000 - i));
        s.EndedAt = s.StartedAt + std::chrono::minutes(2);
        s.Open = i % 50 == 0;
        s.ReporterPid = OwnPid;
        s.ReportedAt = s.EndedAt;
        state.Sessions->push_back(std::move(s));
    }
    return state;
}

// `fresh` of the reports are new sessions (the spool then trims back to 2,000); the rest
// update spooled ones.
std::vector<std::optional<AppSessionReport>> Reports(int fresh) {
    std::vector<std::optional<AppSessionReport>> reports;
    for (int i = 0; i < 100; ++i) {
        AppSessionReport r;
        bool isNew = i < fresh;
        int n = isNew ? 10'000 + i : 1900 + i;
        r.Id = IdOf(n);
        r.App = AppOf(n);
        r.StartedAt = isNew ? Now - std::chrono::minutes(100 - i) : Now - std::chrono::minutes(3 * (2000 - n));
        r.EndedAt = r.StartedAt + std::chrono::minutes(1);
        r.Open = i == 99;
        reports.push_back(std::move(r));
    }
    return reports;
}

bool Alive(std::uint32_t, std::int64_t) { return true; }

// The reference: the same rules over the sessions kept sorted by id, found by binary search,
// a new one inserted in place, the oldest cut by a sort when the spool is over its capacity.
class SortedSpool {
public:
    explicit SortedSpool(const AppActivityState& state) {
        for (const auto& s : *state.Sessions)
            if (s) sessions_.push_back(*s);
        std::sort(sessions_.begin(), sessions_.end(), ById);
    }

    int Accept(const std::vector<std::optional<AppSessionReport>>& reports, const std::unordered_set<std::string>& monitored,
               DateTimeOffset now, std::optional<DateTimeOffset> cap, std::uint32_t pid, std::int64_t started) {
        int taken = 0;
        for (const auto& report : reports) {
            if (!report || !report->Id || !report->App) continue;
            std::string app = UnicodeText::ToLowerInvariant(*report->App);
            DateTimeOffset end = cap && *cap < report->EndedAt ? *cap : report->EndedAt;
            if (!TextPatterns::IdRegex.IsMatch(*report->Id) || !monitored.contains(app)) continue;
            if (now - report->StartedAt > AppSpool::EarliestStart) continue;
            if (report->EndedAt - now > AppSpool::LatestEnd) continue;
            if (end <= report->StartedAt) continue;
            if (report->EndedAt - report->StartedAt > AppSpool::LongestSession) continue;
            auto at = std::lower_bound(sessions_.begin(), sessions_.end(), *report->Id,
                                       [](const SpooledAppSession& s, const std::string& id) { return *s.Id < id; });
            if (at != sessions_.end() && *at->Id == *report->Id) {
                if (at->App != app) continue;
            } else {
                at = sessions_.insert(at, SpooledAppSession{});
                at->Id = report->Id;
                at->App = app;
                at->StartedAt = report->StartedAt;
            }
            at->EndedAt = end;
            at->Open = cap ? false : report->Open;
            at->ReporterPid = pid;
            at->ReporterStarted = started;
            at->ReportedAt = now;
            ++taken;
        }
        if (sessions_.size() > AppSpool::Capacity) {
            std::stable_sort(sessions_.begin(), sessions_.end(),
                             [](const SpooledAppSession& a, const SpooledAppSession& b) { return a.StartedAt > b.StartedAt; });
            sessions_.resize(AppSpool::Capacity);
            std::sort(sessions_.begin(), sessions_.end(), ById);
        }
        return taken;
    }

    int CloseAbandoned(DateTimeOffset now) {
        int closed = 0;
        for (auto& s : sessions_) {
            if (s.Open && (now - s.ReportedAt >= AppSpool::AbandonedAfter || !Alive(s.ReporterPid, s.ReporterStarted))) {
                s.Open = false;
                ++closed;
            }
        }
        return closed;
    }

    int DropExpired(DateTimeOffset now) {
        return static_cast<int>(std::erase_if(
            sessions_, [&](const SpooledAppSession& s) { return !s.Open && now - s.StartedAt > AppSpool::ExpiredAfter; }));
    }

    std::vector<SpooledAppSession> Ready(DateTimeOffset now) const {
        std::vector<const SpooledAppSession*> ready;
        for (const auto& s : sessions_)
            if (!s.Open && s.EndedAt - now <= AppSpool::ReadyWithin) ready.push_back(&s);
        auto n = static_cast<std::ptrdiff_t>(std::min(ready.size(), AppSpool::BatchSize));
        std::partial_sort(ready.begin(), ready.begin() + n, ready.end(),
                          [](const SpooledAppSession* a, const SpooledAppSession* b) { return a->StartedAt < b->StartedAt; });
        std::vector<SpooledAppSession> batch;
        batch.reserve(static_cast<std::size_t>(n));
        for (std::ptrdiff_t i = 0; i < n; ++i) batch.push_back(*ready[static_cast<std::size_t>(i)]);
        return batch;
    }

    int Remove(const std::vector<SpooledAppSession>& sent) {
        int removed = 0;
        for (const auto& s : sent) {
            auto at = std::lower_bound(sessions_.begin(), sessions_.end(), s, ById);
            if (at != sessions_.end() && *at->Id == *s.Id) {
                sessions_.erase(at);
                ++removed;
            }
        }
        return removed;
    }

    std::size_t Size() const { return sessions_.size(); }

    // The state the agent would save.
    AppActivityState State() const {
        AppActivityState state;
        state.Sessions->assign(sessions_.begin(), sessions_.end());
        return state;
    }

private:
    static bool ById(const SpooledAppSession& a, const SpooledAppSession& b) { return *a.Id < *b.Id; }

    std::vector<SpooledAppSession> sessions_;
};

void Accept(benchmark::State& bench) {
    const AppActivityState spool = FullSpool();
    const auto reports = Reports(static_cast<int>(bench.range(0)));
    // The agent keeps one state for its lifetime; only the call itself is timed.
    AppActivityState state;
    for (auto _ : bench) {
        bench.PauseTiming();
        state = spool;
        bench.ResumeTiming();
        int taken = AppSpool::Accept(state, reports, Monitored, Now, std::nullopt, 4242, 777);
        benchmark::DoNotOptimize(taken);
        if (taken != 100 || state.Sessions->size() != 2000) bench.SkipWithError("unexpected spool");
    }
}
BENCHMARK(Accept)->Arg(0)->Arg(100)->ArgName("new")->Unit(benchmark::kMicrosecond);

void ReferenceAccept(benchmark::State& bench) {
    const SortedSpool spool(FullSpool());
    const auto reports = Reports(static_cast<int>(bench.range(0)));
    SortedSpool state = spool;
    for (auto _ : bench) {
        bench.PauseTiming();
        state = spool;
        bench.ResumeTiming();
        int taken = state.Accept(reports, Monitored, Now, std::nullopt, 4242, 777);
        benchmark::DoNotOptimize(taken);
        if (taken != 100 || state.Size() != 2000) bench.SkipWithError("unexpected spool");
    }
}
BENCHMARK(ReferenceAccept)->Arg(0)->Arg(100)->ArgName("new")->Unit(benchmark::kMicrosecond);

void CloseAbandoned(benchmark::State& bench) {
    const AppActivityState spool = FullSpool();
    AppActivityState state;
    for (auto _ : bench) {
        bench.PauseTiming();
        state = spool;
        bench.ResumeTiming();
        int closed = AppSpool::CloseAbandoned(state, Alive, Now);
        benchmark::DoNotOptimize(closed);
        if (closed != 40) bench.SkipWithError("unexpected close");
    }
}
BENCHMARK(CloseAbandoned)->Unit(benchmark::kMicrosecond);

void ReferenceCloseAbandoned(benchmark::State& bench) {
    const SortedSpool spool(FullSpool());
    SortedSpool state = spool;
    for (auto _ : bench) {
        bench.PauseTiming();
        state = spool;
        bench.ResumeTiming();
        int closed = state.CloseAbandoned(Now);
        benchmark::DoNotOptimize(closed);
        if (closed != 40) bench.SkipWithError("unexpected close");
    }
}
BENCHMARK(ReferenceCloseAbandoned)->Unit(benchmark::kMicrosecond);

void Ready(benchmark::State& bench) {
    const AppActivityState state = FullSpool();
    for (auto _ : bench) {
        auto batch = AppSpool::Ready(state, Now);
        benchmark::DoNotOptimize(batch.data());
        if (batch.size() != 100) bench.SkipWithError("unexpected batch");
    }
}
BENCHMARK(Ready)->Unit(benchmark::kMicrosecond);

void ReferenceReady(benchmark::State& bench) {
    const SortedSpool state(FullSpool());
    for (auto _ : bench) {
        auto batch = state.Ready(Now);
        benchmark::DoNotOptimize(batch.data());
        if (batch.size() != 100) bench.SkipWithError("unexpected batch");
    }
}
BENCHMARK(ReferenceReady)->Unit(benchmark::kMicrosecond);

// One pass of AppActivity.Upload's spool work: expired sessions dropped, the batch taken, and
// once the service took it, its sessions removed.
void UploadPass(benchmark::State& bench) {
    const AppActivityState spool = FullSpool();
    AppActivityState state;
    for (auto _ : bench) {
        bench.PauseTiming();
        state = spool;
        bench.ResumeTiming();
        int dropped = AppSpool::DropExpired(state, Now);
        auto batch = AppSpool::Ready(state, Now);
        int removed = AppSpool::Remove(state, batch);
        benchmark::DoNotOptimize(dropped);
        if (removed != 100) bench.SkipWithError("unexpected upload");
    }
}
BENCHMARK(UploadPass)->Unit(benchmark::kMicrosecond);

void ReferenceUploadPass(benchmark::State& bench) {
    const SortedSpool spool(FullSpool());
    SortedSpool state = spool;
    for (auto _ : bench) {
        bench.PauseTiming();
        state = spool;
        bench.ResumeTiming();
        int dropped = state.DropExpired(Now);
        auto batch = state.Ready(Now);
        int removed = state.Remove(batch);
        benchmark::DoNotOptimize(dropped);
        if (removed != 100) bench.SkipWithError("unexpected upload");
    }
}
BENCHMARK(ReferenceUploadPass)->Unit(benchmark::kMicrosecond);

// A data folder of its own holding a full spool and the list of monitored apps.
class DataFolder {
public:
    DataFolder() : data_("VD_DATA_DIR", folder_.String()) {
        Veridane::Platform::Simulated::SimulatedProcesses::Reset();
        AppActivityState state = FullSpool();
        state.Apps.emplace();
        state.Apps->Monitoring = true;
        for (const auto& app : Monitored) state.Apps->Identifiers->emplace_back(app);
        state.Apps->FetchedAt = Now;
        ConfigStore::SaveAppActivity(state);
    }

private:
    Veridane::Testing::TempDir folder_;
    Veridane::Testing::ScopedEnv data_;
};

AgentConfig LinkedConfig() {
    AgentConfig config;
    config.Token = "bench-token";
    config.Server = "192.0.2.53";
    return config;
}

IpcRequest AppsRequest(const std::vector<std::optional<AppSessionReport>>& reports) {
    IpcRequest request;
    request.Command = "apps";
    request.Sessions.emplace(reports.begin(), reports.end());
    return request;
}

// The tray's report as the agent takes it: known sessions brought up to date, the state saved.
void ActivityReport(benchmark::State& bench) {
    DataFolder folder;
    const AgentConfig config = LinkedConfig();
    Veridane::Agent::AppActivity activity(false, [] { return Now; });
    activity.Load();
    const IpcRequest request = AppsRequest(Reports(0));
    for (auto _ : bench) {
        IpcResponse reply = activity.Report(request, OwnPid, config);
        if (!reply.Ok) bench.SkipWithError("report refused");
    }
    if (ConfigStore::LoadAppActivity().Sessions->size() != 2000) bench.SkipWithError("unexpected spool");
}
BENCHMARK(ActivityReport)->Unit(benchmark::kMicrosecond);

void ReferenceActivityReport(benchmark::State& bench) {
    DataFolder folder;
    SortedSpool spool(ConfigStore::LoadAppActivity());
    const auto reports = Reports(0);
    for (auto _ : bench) {
        if (spool.Accept(reports, Monitored, Now, std::nullopt, OwnPid, 0) > 0) ConfigStore::SaveAppActivity(spool.State());
    }
    if (ConfigStore::LoadAppActivity().Sessions->size() != 2000) bench.SkipWithError("unexpected spool");
}
BENCHMARK(ReferenceActivityReport)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return Veridane::Bench::RunWithRatios(
        argc, argv,
        {{"AppSpool.Accept, 100 reports into 2,000 (100 new)", "Accept/new:100", "ReferenceAccept/new:100", "us", "< 1 ms"},
         {"AppSpool.Accept, 100 reports into 2,000 (all known)", "Accept/new:0", "ReferenceAccept/new:0", "us", "< 1 ms"},
         {"AppSpool.CloseAbandoned on 2,000", "CloseAbandoned", "ReferenceCloseAbandoned", "us", "< 1 ms"},
         {"AppSpool.Ready on 2,000", "Ready", "ReferenceReady", "us", "< 1 ms"},
         {"AppActivity.Upload's spool work, one pass on 2,000", "UploadPass", "ReferenceUploadPass", "us", "< 1 ms"},
         {"AppActivity.Report of 100 into 2,000, state saved", "ActivityReport", "ReferenceActivityReport", "us", "-"}});
}
