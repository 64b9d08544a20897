#pragma once
// The pipe commands that wait for one thing (the service, or the gate), from every client
// process: a few of each process run at once and a few wait in line; the line is served in turn
// across processes, so that one process's flood never keeps another's command from its turn.
// Past the bounds a command is turned away. A command whose client has let go leaves the line
// unrun. Not thread-safe: its owner holds a lock around every call.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/api/IpcMessages.h"
#include "platform/PipeListener.h"

namespace Veridane::Agent {

class WaitingLine {
public:
    struct Bounds {
        std::size_t Running;            // at once, of every process
        std::size_t RunningPerProcess;  // at once, of one process
        std::size_t InLinePerProcess;
        std::size_t InLine;  // of every process
    };
    struct Entry {
        std::unique_ptr<Platform::PipeRequest> Request;
        Api::IpcRequest Decoded;
        std::uint32_t Process = 0;
    };
    enum class Admission { Run, InLine, TurnedAway };
    // Commands turned away since the line was last idle, logged once it is.
    struct Flood {
        std::size_t TurnedAway = 0;
        std::uint32_t Most = 0;  // the process most of them came from
    };

    explicit WaitingLine(Bounds bounds) : bounds_(bounds) {}

    // A command: to run now (Done follows when it is over), kept in line, or turned away (left
    // with the caller). Entries whose client let go are moved to `gone`.
    [[nodiscard]] Admission Admit(Entry& entry, std::vector<Entry>& gone);
    // The command of `process` that ran is over; the next one to run, in turn, if any.
    [[nodiscard]] std::optional<Entry> Done(std::uint32_t process, std::vector<Entry>& gone);
    // The flood that ended with the line idle, once.
    [[nodiscard]] std::optional<Flood> FloodOver();
    // Everything in line, and the flood, whatever is still running: at the stop.
    [[nodiscard]] std::vector<Entry> TakeAll();
    [[nodiscard]] std::optional<Flood> TakeFlood();

    std::size_t Running() const { return running_; }
    std::size_t InLine() const { return inLine_; }

    // Moves the entries whose client let go to `gone`.
    void Purge(std::vector<Entry>& gone);

private:
    struct Process {
        std::deque<Entry> Waiting;
        std::size_t Running = 0;
        std::size_t TurnedAway = 0;  // in this flood
    };

    // Forgets the processes with nothing running or in line, and nothing turned away.
    void Forget();

    const Bounds bounds_;
    std::unordered_map<std::uint32_t, Process> processes_;
    // Processes with commands in line, in their turn.
    std::deque<std::uint32_t> turns_;
    std::size_t running_ = 0;
    std::size_t inLine_ = 0;
    std::size_t turnedAway_ = 0;
};

}  // namespace Veridane::Agent
