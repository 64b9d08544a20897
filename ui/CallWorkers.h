#pragma once
// A few threads of the tray's own for blocking work that comes now and then (its pipe
// exchanges). Each piece runs on a worker that is free, else on a new one while there are fewer
// than the limit, else it waits in line for the first worker to be free; a worker ends once it
// has had nothing to do for a while. Work that comes one piece after another so reuses one
// thread and a burst shares a few, where the system's pool under Wine starts a thread for each
// piece that may block while others run.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace Veridane::Ui {

class CallWorkers {
public:
    // Starts a thread that runs `body`, or throws when the system has no thread (or no memory)
    // to give. It must not run `body` itself.
    using StartThread = std::function<void(std::function<void()> body)>;

    // At most `most` workers (at least one), each ending after `idleFor` without work.
    CallWorkers(std::size_t most, std::chrono::milliseconds idleFor, StartThread start = Detached);
    // Idle workers end at once and busy ones after their work, which is not waited for: an
    // exchange still on its way at the program's end holds the end up no longer than it did on
    // the system's pool.
    ~CallWorkers();
    CallWorkers(const CallWorkers&) = delete;
    CallWorkers& operator=(const CallWorkers&) = delete;

    // Runs `work` once: on a worker, or here before returning when no worker can take it (none
    // is free and none can be started, for want of a thread or of memory). Whatever it throws
    // is dropped.
    void Run(std::function<void()> work) noexcept;

    // The default way to start a worker: a thread of its own, detached.
    static void Detached(std::function<void()> body);

    // For tests: the workers there are, those of them waiting for work, and the work in line.
    struct Counts {
        std::size_t Workers = 0;
        std::size_t Idle = 0;
        std::size_t InLine = 0;
    };
    Counts Now() const;
    // For tests: waits until no work is in line or running on a worker, what it held let go of
    // too; false when the limit passed first.
    bool WaitQuiet(std::chrono::milliseconds limit) const;

private:
    struct State;
    static void Serve(const std::shared_ptr<State>& state);

    // Shared with the workers, which may outlive this object.
    std::shared_ptr<State> state_;
    StartThread start_;
};

}  // namespace Veridane::Ui
