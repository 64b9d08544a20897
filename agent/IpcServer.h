#pragma once
// The agent's end of the pipe. The platform's listener reads request lines on a thread of its
// own with no thread per connection, so a client that connects and never writes, writes
// slowly, never reads its reply or never lets go costs no thread. A command that returns at once
// runs on the system's pool; one that may wait (for the gate, for the service) runs on a thread
// of its own, so it never keeps another client's command waiting. Past a cap such commands wait
// in line for a free thread, each no longer than its connection lives.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/api/IpcMessages.h"
#include "platform/PipeListener.h"

namespace Veridane::Agent {

class MonitorAgent;

class IpcServer {
public:
    static constexpr std::chrono::milliseconds CreateRetry{5'000};
    static constexpr std::chrono::seconds ConnectionLimit{60};
    // Server ends waiting for a client at once.
    static constexpr std::size_t Listening = 32;
    // Commands that may wait and run at once, each on a thread of its own: more than a tray
    // ever has in flight, few enough that a flood of them stays small. Each holds a thread, and
    // one asking the service another for its name lookup; under Wine a thread costs the process
    // about a megabyte.
    static constexpr std::size_t WaitingCommands = 12;

    // `limit`: ConnectionLimit, or shorter for tests.
    explicit IpcServer(MonitorAgent& agent, std::chrono::milliseconds limit = ConnectionLimit);
    // Stops listening, closes every connection and waits for the commands still running, which
    // the agent's stop ends.
    ~IpcServer();
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    void Start(std::stop_token token);

    // For tests: the threads of commands that may wait, and such commands in line for one.
    std::size_t WaitingThreads();
    std::size_t InLine();

private:
    struct Queued {
        std::unique_ptr<Platform::PipeRequest> Request;
        Api::IpcRequest Decoded;
    };
    struct Worker {
        std::thread Thread;
        bool Done = false;
    };
    // What the pool's work shares with the server: counted, so that the server outlives it.
    struct Pooled {
        std::mutex Mutex;
        std::condition_variable Idle;
        std::size_t Running = 0;
    };

    // On the listener's thread: hands the request on at once.
    void Take(std::unique_ptr<Platform::PipeRequest> request);
    // On a thread of the pool: decodes the line and answers, or passes a command that may wait on.
    void Serve(std::unique_ptr<Platform::PipeRequest> request);
    void RunOrQueue(Queued queued);
    void Work(std::list<Worker>::iterator self, Queued queued);
    // Runs the command and hands its reply back; never throws.
    void Answer(Platform::PipeRequest& request, const Api::IpcRequest& decoded);

    MonitorAgent& agent_;
    const std::chrono::milliseconds limit_;
    std::shared_ptr<Pooled> pooled_ = std::make_shared<Pooled>();

    std::mutex lock_;
    std::list<Worker> workers_;
    std::size_t busy_ = 0;  // workers not yet done
    std::deque<Queued> line_;
    std::unique_ptr<Platform::PipeListener> listener_;
};

}  // namespace Veridane::Agent
