#pragma once
// The agent's end of the pipe. The platform's listener reads request lines on a thread of its
// own with no thread per connection, so a client that connects and never writes, writes
// slowly, never reads its reply or never lets go costs no thread. A command that answers at once
// runs on the system's pool, a few lines read at once, and so does what a command that may wait
// can answer without waiting.
// The rest wait each for what they need, the service or the gate, on a line of their own per
// need: a few of each client process run at once, each on a thread of the pool that it may hold,
// and a few wait in line, served in turn across processes; past that, the connection is closed
// unanswered, as for any bad request, and the count is logged once the line is idle again.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "agent/MonitorAgent.h"
#include "agent/WaitingLine.h"
#include "core/api/IpcMessages.h"
#include "platform/PipeListener.h"

namespace Veridane::Agent {

class IpcServer {
public:
    static constexpr std::chrono::milliseconds CreateRetry{5'000};
    static constexpr std::chrono::seconds ConnectionLimit{60};
    // Server ends waiting for a client at once.
    static constexpr std::size_t Listening = 32;
    // Commands that wait for the service: more than a tray ever has in flight, few enough that a
    // flood stays small (each holds a thread, and one asking the service another for its name
    // lookup; under Wine a thread costs the process about a megabyte), and fewer per process
    // than in all, so that another process always finds its turn.
    static constexpr WaitingLine::Bounds ForService{12, 4, 4, 64};
    // Commands that wait for the gate, which lets one through at a time: waiting for it on many
    // threads would only hold them.
    static constexpr WaitingLine::Bounds ForGate{2, 1, 4, 64};
    // Request lines read at once on the pool; those that come in faster wait in line, within a
    // budget of bytes that a flood of long lines fills long before a short one, such as a
    // tray's, finds no room.
    static constexpr std::size_t ReadingAtOnce = 4;
    static constexpr std::size_t ToReadBytes = 2 << 20;

    // `limit`: ConnectionLimit, or shorter for tests.
    explicit IpcServer(MonitorAgent& agent, std::chrono::milliseconds limit = ConnectionLimit);
    // Stops listening, closes every connection and waits for the commands still running, which
    // the agent's stop ends.
    ~IpcServer();
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    void Start(std::stop_token token);

    // For tests: commands that wait, running and in line (those whose client let go are let go
    // first).
    std::size_t WaitingThreads();
    std::size_t InLine();

private:
    // What the pool's work shares with the server: counted, so that the server outlives it.
    struct Pooled {
        std::mutex Mutex;
        std::condition_variable Idle;
        std::size_t Running = 0;
    };
    class Counted;

    struct ToRead {
        std::unique_ptr<Platform::PipeRequest> Request;
        std::string Line;
    };

    // On a listener's thread: hands the request on at once.
    void Take(std::unique_ptr<Platform::PipeRequest> request);
    // On a thread of the pool: serves the request, then those that wait in line to be read.
    void ReadInTurn(ToRead first);
    // Decodes the line and answers, or passes a command that waits on.
    void Serve(std::unique_ptr<Platform::PipeRequest> request, const std::string& line);
    void RunOrQueue(WaitingLine& line, WaitingLine::Entry entry);
    // Runs the command, then those its line gives it next, on the thread it was started on.
    void Work(WaitingLine& line, WaitingLine::Entry entry);
    // Hands the reply back; never throws.
    static void Answer(Platform::PipeRequest& request, const Api::IpcResponse& reply);
    WaitingLine& LineFor(MonitorAgent::Wait wait) { return wait == MonitorAgent::Wait::Gate ? forGate_ : forService_; }
    static void Log(const WaitingLine::Flood& flood);
    static void LogUnread(std::size_t closed);

    MonitorAgent& agent_;
    const std::chrono::milliseconds limit_;
    std::shared_ptr<Pooled> pooled_ = std::make_shared<Pooled>();

    std::mutex lock_;
    std::size_t reading_ = 0;  // lines being read on the pool
    std::deque<ToRead> toRead_;
    std::size_t toReadBytes_ = 0;
    std::size_t unread_ = 0;  // closed unread since the line to be read was last empty
    WaitingLine forService_{ForService};
    WaitingLine forGate_{ForGate};
    std::unique_ptr<Platform::PipeListener> listener_;
};

}  // namespace Veridane::Agent
