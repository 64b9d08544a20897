#pragma once
// The pipe commands that wait for one thing (the service, or the gate), from every client
// process: a few of each process run at once and a few wait in line. A process with nothing
// running or in line always gets a place, if need be the newest of the process that holds the
// most; and the line is served by fairness in time: a process whose commands were not turned away
// lately goes first, then the one served least recently, so that one more process's command
// starts when the next command ends, however many others flood the line. The line is no deeper
// than its commands, as long as they take lately, can be served within a connection's limit.
// Past the bounds a command is turned away; a command whose client has let go leaves the line
// unrun. Not thread-safe: its owner holds a lock around every call.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "agent/FloodTally.h"
#include "core/api/IpcMessages.h"
#include "platform/PipeListener.h"

namespace Veridane::Agent {

class WaitingLine {
public:
    using Clock = std::chrono::steady_clock;
    struct Bounds {
        std::size_t Running;            // at once, of every process
        std::size_t RunningPerProcess;  // at once, of one process
        std::size_t InLinePerProcess;
        std::size_t InLine;  // of every process, at most; fewer while commands take long (Depth)
    };
    struct Entry {
        std::unique_ptr<Platform::PipeRequest> Request;
        Api::IpcRequest Decoded;
        std::uint32_t Process = 0;
        // Set by the line: when it started running, and its place in the order of arrival.
        Clock::time_point Started{};
        std::uint64_t Arrival = 0;
    };
    enum class Admission { Run, InLine, TurnedAway };
    // Commands turned away (or given up for another process's) since they were last told.
    struct Flood {
        std::size_t TurnedAway = 0;
        std::uint32_t Most = 0;  // the process most of them came from
    };

    // `limit`: a connection's, which a command in line must be served within.
    WaitingLine(Bounds bounds, std::chrono::milliseconds limit);

    // A command: to run now (Done follows when it is over), kept in line, or turned away (left
    // with the caller). Entries whose client let go, and one given up for this command, are moved
    // to `gone`. After Close, every command is turned away.
    [[nodiscard]] Admission Admit(Entry& entry, Clock::time_point now, std::vector<Entry>& gone);
    // The command that ran is over; the next one to run, if any, which has started now.
    [[nodiscard]] std::optional<Entry> Done(const Entry& ran, Clock::time_point now, std::vector<Entry>& gone);
    // What to log of the flood now, if anything: while it lasts at most once a minute, and once
    // the line is idle.
    [[nodiscard]] std::optional<Flood> FloodToTell(Clock::time_point now);
    // At the stop: closes everything in line unanswered (under the owner's lock: no memory is
    // needed for it); from here nothing is admitted and nothing more is given to run, whatever
    // still runs. Then what is left of the flood, to be told.
    void Close();
    [[nodiscard]] std::optional<Flood> FloodLeft();

    std::size_t Running() const { return running_; }
    std::size_t InLine() const { return inLine_; }
    std::size_t InLineOf(std::uint32_t process) const {
        auto found = processes_.find(process);
        return found == processes_.end() ? 0 : found->second.Waiting.size();
    }
    // How many may wait in line now: as many as the commands that run can serve, a round after
    // another, with each ending within a connection's limit, for as long as commands take lately
    // (and at least as long as the longest running now); one round at least.
    std::size_t Depth(Clock::time_point now) const;

    // Moves the entries whose client let go to `gone`.
    void Purge(std::vector<Entry>& gone);

    // For tests: the next `count` admissions find no memory for a place, as when the system has
    // none left to give (they throw std::bad_alloc).
    static void RefuseNext(std::size_t count) noexcept;

private:
    struct Process {
        std::deque<Entry> Waiting;
        std::size_t Running = 0;
        std::size_t TurnedAway = 0;  // since last told
        std::uint64_t LastServed = 0;  // the turn it was last given; 0: never
    };

    // The process whose command in line goes next: none when none may run.
    Process* NextInTurn();
    // Gives up the newest command of the process that holds the most, for a process that holds
    // nothing.
    void GiveUpOne(Clock::time_point now, std::vector<Entry>& gone);
    void TurnAway(Process& process, Clock::time_point now);
    void Starting(Process& process, Entry& entry, Clock::time_point now);
    std::optional<Flood> Tell(std::optional<std::size_t> count);
    // Forgets the processes with nothing running or in line, and nothing turned away.
    void Forget();

    const Bounds bounds_;
    const std::chrono::milliseconds limit_;
    std::unordered_map<std::uint32_t, Process> processes_;
    // When each running command started; never more than bounds_.Running, so never reallocated.
    std::vector<Clock::time_point> started_;
    // How long commands took lately; zero until one has ended.
    Clock::duration took_{};
    std::size_t running_ = 0;
    std::size_t inLine_ = 0;
    std::uint64_t arrivals_ = 0;
    std::uint64_t turns_ = 0;
    bool closed_ = false;
    FloodTally flood_;
};

}  // namespace Veridane::Agent
