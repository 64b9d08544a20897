#pragma once
// The agent's end of the pipe. The platform's listener reads request lines on a thread of its
// own with no thread per connection, so a client that connects and never writes, writes
// slowly, never reads its reply or never lets go costs no thread. A command that answers at once
// runs on the system's pool, a few lines read at once, and so does what a command that may wait
// can answer without waiting.
// The rest wait each for what they need, the service or the gate, on a line of their own per
// need (WaitingLine): a few of each client process run at once, each on a thread of the pool that
// it may hold, and a few wait in line, served by fairness in time across processes; past that,
// the connection is closed unanswered, as for any bad request, and the count is logged while the
// flood lasts, once a minute at most, and once it is over.
// The stop empties every line at once and closes its connections: nothing in line runs after it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "agent/MonitorAgent.h"
#include "agent/ReadingLine.h"
#include "agent/WaitingLine.h"
#include "core/api/IpcMessages.h"
#include "platform/PipeListener.h"

namespace Veridane::Agent {

class IpcServer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds CreateRetry{5'000};
    static constexpr std::chrono::seconds ConnectionLimit{60};
    // Server ends waiting for a client at once. Connects are not served in order: a client that
    // finds every end taken races every other waiting client for the next, so processes that ask
    // again the moment they are turned away could keep another's tray out for seconds while they
    // outnumber the ends. Enough for a few hundred such clients; each costs a pipe instance, a
    // pending connect and a 4 KiB read buffer.
    static constexpr std::size_t Listening = 256;
    // Commands that wait for the service: more than a tray ever has in flight, few enough that a
    // flood stays small (each holds a thread, and one asking the service another for its name
    // lookup; under Wine a thread costs the process about a megabyte), and fewer per process
    // than in all. The line is shallower while the service is slow (WaitingLine::Depth).
    static constexpr WaitingLine::Bounds ForService{12, 4, 4, 64};
    // Commands that wait for the gate, which lets one through at a time: waiting for it on many
    // threads would only hold them.
    static constexpr WaitingLine::Bounds ForGate{2, 1, 4, 64};
    // Request lines read at once on the pool; those that come in faster wait in line, within a
    // budget of what they hold that a flood of long lines fills long before a short one, such as
    // a tray's, finds no room, and within a number that lines of no length fill: each reads in
    // well under a millisecond, so a line this long is read through long before any client's
    // limit.
    static constexpr ReadingLine::Bounds ToRead{4, 512, 2 << 20};

    // `limit`: ConnectionLimit, or shorter for tests.
    explicit IpcServer(MonitorAgent& agent, std::chrono::milliseconds limit = ConnectionLimit);
    // As Stop, but waits for the commands still running for as long as they take: the process
    // of the service or the console ends without it.
    ~IpcServer();
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    // From the token's stop no command starts.
    void Start(std::stop_token token);
    // Stops listening, which closes every pipe instance and ends every request still held, and
    // empties the lines; then waits for the commands still running until `deadline`. Those that
    // run on past it (in a call that cannot be cancelled) send nothing.
    void Stop(Clock::time_point deadline);

    // For tests: commands that wait, running and in line (those whose client let go are let go
    // first).
    std::size_t WaitingThreads();
    std::size_t InLine();
    // For tests: the commands of one client process in line.
    std::size_t InLineOf(std::uint32_t process);

private:
    // What the pool's work shares with the server: counted, so that the server outlives it.
    struct Pooled {
        std::mutex Mutex;
        std::condition_variable Idle;
        std::size_t Running = 0;
    };
    class Counted;

    // On a listener's thread: hands the request on at once.
    void Take(std::unique_ptr<Platform::PipeRequest> request);
    // On a thread of the pool: serves the request, then those that wait in line to be read.
    void ReadInTurn(ReadingLine::Entry first);
    // Decodes the line and answers, or passes a command that waits on.
    void Serve(std::unique_ptr<Platform::PipeRequest> request, const std::string& line);
    void RunOrQueue(WaitingLine& line, WaitingLine::Entry entry);
    // Runs the command, then those its line gives it next, on the thread it was started on.
    void Work(WaitingLine& line, WaitingLine::Entry entry);
    // Changes the line under the lock, at one moment, then logs what it has to tell of its flood.
    template <class Change>
    auto Step(WaitingLine& line, Change change) -> decltype(change(Clock::now()));
    // The listener's stop, then Close.
    void StopListening();
    // Empties the lines and keeps them empty; what was in them is closed unanswered.
    void Close() noexcept;
    // Hands the reply back; never throws.
    static void Answer(Platform::PipeRequest& request, const Api::IpcResponse& reply);
    WaitingLine& LineFor(MonitorAgent::Wait wait) { return wait == MonitorAgent::Wait::Gate ? forGate_ : forService_; }
    static void Log(const WaitingLine::Flood& flood);
    static void LogUnread(std::size_t closed);

    MonitorAgent& agent_;
    const std::chrono::milliseconds limit_;
    std::shared_ptr<Pooled> pooled_ = std::make_shared<Pooled>();
    std::stop_token stop_;

    std::mutex lock_;
    ReadingLine toRead_{ToRead};
    WaitingLine forService_;
    WaitingLine forGate_;
    std::unique_ptr<Platform::PipeListener> listener_;
};

}  // namespace Veridane::Agent
