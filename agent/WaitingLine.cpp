#include "agent/WaitingLine.h"

#include <algorithm>

namespace Veridane::Agent {

WaitingLine::Admission WaitingLine::Admit(Entry& entry, std::vector<Entry>& gone) {
    Purge(gone);
    Process& process = processes_[entry.Process];
    if (running_ < bounds_.Running && process.Running < bounds_.RunningPerProcess && process.Waiting.empty()) {
        ++running_;
        ++process.Running;
        return Admission::Run;
    }
    if (process.Waiting.size() < bounds_.InLinePerProcess && inLine_ < bounds_.InLine) {
        if (process.Waiting.empty()) turns_.push_back(entry.Process);
        process.Waiting.push_back(std::move(entry));
        ++inLine_;
        return Admission::InLine;
    }
    ++process.TurnedAway;
    ++turnedAway_;
    return Admission::TurnedAway;
}

std::optional<WaitingLine::Entry> WaitingLine::Done(std::uint32_t id, std::vector<Entry>& gone) {
    --running_;
    --processes_[id].Running;
    Purge(gone);
    std::optional<Entry> next;
    // Each process in line in its turn; one at its own bound keeps its place for the next time.
    for (std::size_t looked = turns_.size(); looked > 0 && !next; --looked) {
        std::uint32_t turn = turns_.front();
        turns_.pop_front();
        Process& process = processes_[turn];
        if (process.Waiting.empty()) continue;
        if (process.Running < bounds_.RunningPerProcess) {
            next = std::move(process.Waiting.front());
            process.Waiting.pop_front();
            --inLine_;
            ++running_;
            ++process.Running;
        }
        if (!process.Waiting.empty()) turns_.push_back(turn);
    }
    Forget();
    return next;
}

std::optional<WaitingLine::Flood> WaitingLine::FloodOver() {
    if (running_ > 0 || inLine_ > 0) return std::nullopt;
    return TakeFlood();
}

std::optional<WaitingLine::Flood> WaitingLine::TakeFlood() {
    if (turnedAway_ == 0) return std::nullopt;
    Flood flood{std::exchange(turnedAway_, 0), 0};
    std::size_t most = 0;
    for (auto& [id, process] : processes_) {
        if (process.TurnedAway > most) {
            most = process.TurnedAway;
            flood.Most = id;
        }
        process.TurnedAway = 0;
    }
    Forget();
    return flood;
}

std::vector<WaitingLine::Entry> WaitingLine::TakeAll() {
    std::vector<Entry> all;
    for (auto& [id, process] : processes_) {
        for (Entry& entry : process.Waiting) all.push_back(std::move(entry));
        process.Waiting.clear();
    }
    turns_.clear();
    inLine_ = 0;
    return all;
}

void WaitingLine::Purge(std::vector<Entry>& gone) {
    if (inLine_ == 0) return;
    for (auto& [id, process] : processes_) {
        auto ended = std::stable_partition(process.Waiting.begin(), process.Waiting.end(),
                                           [](const Entry& entry) { return !entry.Request->Ended(); });
        for (auto it = ended; it != process.Waiting.end(); ++it) gone.push_back(std::move(*it));
        inLine_ -= static_cast<std::size_t>(process.Waiting.end() - ended);
        process.Waiting.erase(ended, process.Waiting.end());
    }
    // A process whose line emptied has no turn any more.
    std::erase_if(turns_, [&](std::uint32_t id) { return processes_[id].Waiting.empty(); });
}

void WaitingLine::Forget() {
    std::erase_if(processes_, [](const auto& entry) {
        const Process& process = entry.second;
        return process.Waiting.empty() && process.Running == 0 && process.TurnedAway == 0;
    });
}

}  // namespace Veridane::Agent
