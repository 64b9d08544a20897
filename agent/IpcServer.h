#pragma once
// The agent's end of the pipe, served by a small pool of threads. Listening server ends wait for
// clients at once; one thread of the pool, the leader, watches them all. When a client comes,
// the leader hands the watch to a free thread and serves the connection itself, so a quiet pipe
// costs one thread wake per exchange and no thread is started for it. When no thread is free,
// the leader queues the connection for the next one that is; a connection that waited
// GrowAfter while no thread took any gets a thread started for it, so a slow or hostile client
// (one that never writes, or never reads its reply) holds only its own thread. Threads started
// so end once idle for IdleEnd; Servers stay.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "platform/Pipe.h"

namespace Veridane::Agent {

class MonitorAgent;

class IpcServer {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds CreateRetry{5'000};
    static constexpr std::chrono::seconds ConnectionLimit{60};
    // Server ends waiting for a client at once.
    static constexpr std::size_t Listening = 32;
    // Threads kept while the pipe is idle.
    static constexpr std::size_t Servers = 4;
    static constexpr std::chrono::milliseconds GrowAfter{50};
    static constexpr std::chrono::seconds IdleEnd{10};

    // `idleEnd`: IdleEnd, or shorter for tests.
    explicit IpcServer(MonitorAgent& agent, std::chrono::milliseconds idleEnd = IdleEnd)
        : agent_(agent), idleEnd_(idleEnd) {}
    // Waits for every thread, which the stop token ends.
    ~IpcServer();
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    void Start(std::stop_token token);
    // Serves one connection; never throws.
    void Serve(std::unique_ptr<Platform::PipeServerEnd> end, std::stop_token token);

    // Threads of the pool that run now, busy or idle.
    std::size_t Threads();

private:
    struct Connected {
        std::unique_ptr<Platform::PipeServerEnd> End;
        Clock::time_point Since;
    };

    // One thread of the pool: serves queued connections, leads when no one does, and waits.
    void Work(bool kept);
    // Watches the listening ends until a client comes while a thread is free to lead in its
    // place: that connection, for the caller to serve. None when the pipe is given up (the
    // stop, or a wait that failed for another reason than the client's).
    std::unique_ptr<Platform::PipeServerEnd> Lead();
    // Starts threads for connections that waited GrowAfter while no thread took any; when the
    // next check is due. The caller holds lock_.
    Clock::time_point Grow();
    // The caller holds lock_.
    void StartThread(bool kept);

    MonitorAgent& agent_;
    const std::chrono::milliseconds idleEnd_;
    std::stop_token stop_;

    // The leader's alone, handed on with the lead.
    std::vector<std::unique_ptr<Platform::PipeServerEnd>> listening_;
    bool first_ = true;  // no creation succeeded yet: a name that another process holds is refused
    Clock::time_point retry_{};

    std::mutex lock_;
    std::condition_variable_any changed_;
    std::deque<Connected> queue_;
    bool leading_ = false;      // a thread watches the listening ends
    bool givenUp_ = false;      // no thread will again
    std::size_t threads_ = 0;   // running
    std::size_t idle_ = 0;      // of them, waiting for work
    std::size_t starting_ = 0;  // started, not yet running
    Clock::time_point lastTaken_;  // when a thread last took a queued connection
    std::list<std::future<void>> running_;
};

}  // namespace Veridane::Agent
