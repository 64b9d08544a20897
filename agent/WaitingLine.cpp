/*
 * Implements the line the header describes. Admit either starts a command, queues it under its
 * client process or turns it away, and Done retires a running command and starts the next one in
 * turn. Both first run Purge, so commands whose client has let go count for nothing. Per-process
 * state lives in processes_: Admit creates an entry on a process's first command, and Forget drops
 * it once it holds nothing. Turned-away counts feed flood_, and Tell reads them and resets them.
 */
#include "agent/WaitingLine.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <tuple>

namespace Veridane::Agent {

namespace {

// Shared by every WaitingLine in the process and set only through RefuseNext.
std::atomic<std::size_t> refusals{0};

bool TakeRefusal() noexcept {
    std::size_t left = refusals.load();
    // Decrements only while above zero; on a failed exchange `left` is reloaded, so concurrent
    // callers never take the count below zero.
    while (left > 0 && !refusals.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

}  // namespace

WaitingLine::WaitingLine(Bounds bounds, std::chrono::milliseconds limit) : bounds_(bounds), limit_(limit) {
    started_.reserve(bounds_.Running);
}

void WaitingLine::RefuseNext(std::size_t count) noexcept { refusals = count; }

WaitingLine::Admission WaitingLine::Admit(Entry& entry, Clock::time_point now, std::vector<Entry>& gone) {
    // Thrown before any state changes, so a refused admission leaves the line as it was.
    if (TakeRefusal()) throw std::bad_alloc();
    if (closed_) return Admission::TurnedAway;
    Purge(gone);
    // operator[] creates an empty Process for a process not seen before; Forget removes it again
    // if it ends up holding nothing.
    Process& process = processes_[entry.Process];
    // Taken before the entry is queued, since afterwards the process holds at least this one.
    const bool holdsNothing = process.Running == 0 && process.Waiting.empty();
    // Runs at once only when none of its process's commands wait, so a newcomer never overtakes
    // its own process's waiting commands.
    if (running_ < bounds_.Running && process.Running < bounds_.RunningPerProcess && process.Waiting.empty()) {
        Starting(process, entry, now);
        return Admission::Run;
    }
    const bool full = inLine_ >= Depth(now);
    // A process at its own waiting bound is turned away even when the line has room; a process
    // holding nothing is kept even when the line is full.
    if (process.Waiting.size() >= bounds_.InLinePerProcess || (full && !holdsNothing)) {
        TurnAway(process, now);
        return Admission::TurnedAway;
    }
    // Room for the one given up, before anything changes: past here nothing throws.
    if (full) gone.reserve(gone.size() + 1);
    // Numbered before arrivals_ is raised, so GiveUpOne recognises the newcomer by Arrival ==
    // arrivals_.
    entry.Arrival = arrivals_ + 1;
    process.Waiting.push_back(std::move(entry));
    ++arrivals_;
    ++inLine_;
    if (full) GiveUpOne(now, gone);
    return Admission::InLine;
}

std::optional<WaitingLine::Entry> WaitingLine::Done(const Entry& ran, Clock::time_point now,
                                                    std::vector<Entry>& gone) {
    --running_;
    // Order in started_ does not matter, since Depth only takes the oldest; swapping with the back
    // removes one of two equal times as well as the other.
    if (auto at = std::find(started_.begin(), started_.end(), ran.Started); at != started_.end()) {
        *at = started_.back();
        started_.pop_back();
    }
    Clock::duration took = now - ran.Started;
    // Weights the newest duration by a quarter: took_ 400 ms and a 800 ms command give (1200 +
    // 800) / 4 = 500 ms; the first to end sets it outright.
    took_ = took_ == Clock::duration::zero() ? took : (took_ * 3 + took) / 4;
    // find, not operator[], so a process already forgotten is not created again.
    if (auto found = processes_.find(ran.Process); found != processes_.end()) --found->second.Running;
    Purge(gone);
    std::optional<Entry> next;
    if (Process* turn = NextInTurn()) {
        next = std::move(turn->Waiting.front());
        turn->Waiting.pop_front();
        --inLine_;
        Starting(*turn, *next, now);
    }
    Forget();
    return next;
}

std::optional<WaitingLine::Flood> WaitingLine::FloodToTell(Clock::time_point now) {
    return Tell(flood_.Due(now, running_ == 0 && inLine_ == 0));
}

void WaitingLine::Close() {
    closed_ = true;
    // Destroys every waiting entry unanswered; running counts stay, so later Done calls still
    // balance them.
    for (auto& [id, process] : processes_) process.Waiting.clear();
    inLine_ = 0;
}

std::optional<WaitingLine::Flood> WaitingLine::FloodLeft() { return Tell(flood_.Rest()); }

std::size_t WaitingLine::Depth(Clock::time_point now) const {
    Clock::duration took = took_;
    // A running command older than the average already shrinks the line before it ends.
    for (Clock::time_point at : started_) took = std::max(took, now - at);
    if (took <= Clock::duration::zero()) return bounds_.InLine;
    // Whole commands one after another within a connection's limit; a command in line starts a
    // round after those before it, and must end within the limit itself.
    auto rounds = static_cast<std::size_t>(limit_ / took);
    std::size_t depth = rounds > 1 ? bounds_.Running * (rounds - 1) : 0;
    return std::clamp(depth, std::min(bounds_.Running, bounds_.InLine), bounds_.InLine);
}

void WaitingLine::Purge(std::vector<Entry>& gone) {
    if (inLine_ == 0) return;
    // Room for every waiting entry up front, so the moves below do not reallocate partway.
    gone.reserve(gone.size() + inLine_);
    for (auto& [id, process] : processes_) {
        // Still-live entries keep their order at the front; ended ones go to the tail.
        auto ended = std::stable_partition(process.Waiting.begin(), process.Waiting.end(),
                                           [](const Entry& entry) { return !entry.Request->Ended(); });
        for (auto it = ended; it != process.Waiting.end(); ++it) gone.push_back(std::move(*it));
        inLine_ -= static_cast<std::size_t>(process.Waiting.end() - ended);
        process.Waiting.erase(ended, process.Waiting.end());
    }
}

WaitingLine::Process* WaitingLine::NextInTurn() {
    Process* next = nullptr;
    // Lowest first: not turned away lately, then the oldest LastServed (0, never served, first of
    // all), then the oldest front arrival.
    auto order = [](const Process& p) { return std::tuple(p.TurnedAway > 0, p.LastServed, p.Waiting.front().Arrival); };
    for (auto& [id, process] : processes_) {
        if (process.Waiting.empty() || process.Running >= bounds_.RunningPerProcess) continue;
        if (!next || order(process) < order(*next)) next = &process;
    }
    return next;
}

void WaitingLine::GiveUpOne(Clock::time_point now, std::vector<Entry>& gone) {
    Process* most = nullptr;
    // Of those holding as many, one that asks past its bounds gives up its newest first.
    auto held = [](const Process& p) {
        // Highest wins: the most held, then being turned away lately, then the newest last
        // arrival.
        return std::tuple(p.Waiting.size() + p.Running, p.TurnedAway > 0, p.Waiting.back().Arrival);
    };
    for (auto& [id, process] : processes_) {
        // The newcomer holds one, its own, which is never the one given up.
        if (process.Waiting.empty() || process.Waiting.back().Arrival == arrivals_) continue;
        if (!most || held(process) > held(*most)) most = &process;
    }
    if (!most) return;
    gone.push_back(std::move(most->Waiting.back()));
    most->Waiting.pop_back();
    --inLine_;
    // The loser is counted as turned away, which ranks it later in NextInTurn and adds to the
    // flood.
    TurnAway(*most, now);
}

void WaitingLine::TurnAway(Process& process, Clock::time_point now) {
    ++process.TurnedAway;
    flood_.Add(now);
}

void WaitingLine::Starting(Process& process, Entry& entry, Clock::time_point now) {
    entry.Started = now;
    started_.push_back(now);
    ++running_;
    ++process.Running;
    // turns_ is raised first, so LastServed is at least 1 once served.
    process.LastServed = ++turns_;
}

std::optional<WaitingLine::Flood> WaitingLine::Tell(std::optional<std::size_t> count) {
    if (!count) return std::nullopt;
    // Most stays 0 when no process was turned away.
    Flood flood{*count, 0};
    std::size_t most = 0;
    for (auto& [id, process] : processes_) {
        if (process.TurnedAway > most) {
            most = process.TurnedAway;
            flood.Most = id;
        }
        process.TurnedAway = 0;
    }
    // With counts reset, processes that hold nothing are dropped.
    Forget();
    return flood;
}

void WaitingLine::Forget() {
    std::erase_if(processes_, [](const auto& entry) {
        const Process& process = entry.second;
        return process.Waiting.empty() && process.Running == 0 && process.TurnedAway == 0;
    });
}

}  // namespace Veridane::Agent
