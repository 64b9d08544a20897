#include "agent/IpcServer.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Log.h"
#include "core/api/ApiJson.h"
#include "os/ThreadPool.h"

namespace Veridane::Agent {

using Os::ThreadPool::Hold;

// Counts a piece of the pool's work while it lives; the count is shared, so the last word needs
// no server.
class IpcServer::Counted {
public:
    explicit Counted(std::shared_ptr<Pooled> shared) : shared_(std::move(shared)) {
        std::lock_guard lock(shared_->Mutex);
        ++shared_->Running;
    }
    ~Counted() {
        std::lock_guard lock(shared_->Mutex);
        if (--shared_->Running == 0) shared_->Idle.notify_all();
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

private:
    std::shared_ptr<Pooled> shared_;
};

IpcServer::IpcServer(MonitorAgent& agent, std::chrono::milliseconds limit)
    : agent_(agent), limit_(limit), forService_(ForService, limit), forGate_(ForGate, limit) {}

IpcServer::~IpcServer() {
    StopListening();
    {
        std::unique_lock lock(pooled_->Mutex);
        pooled_->Idle.wait(lock, [&] { return pooled_->Running == 0; });
    }
    listener_.reset();
}

void IpcServer::Start(std::stop_token token) {
    stop_ = token;
    listener_ = Platform::Pipe::Listen(
        {Listening, limit_, CreateRetry}, std::move(token),
        {[this](std::unique_ptr<Platform::PipeRequest> request) { Take(std::move(request)); },
         [](const Platform::PipeError& error) { Core::Log::Error("Could not open the tray app's pipe", error); }});
}

void IpcServer::Stop(Clock::time_point deadline) {
    StopListening();
    std::unique_lock lock(pooled_->Mutex);
    pooled_->Idle.wait_until(lock, deadline, [&] { return pooled_->Running == 0; });
}

void IpcServer::StopListening() {
    // From here no request comes in, and every one still held is ended: nothing more is sent.
    if (listener_) listener_->Stop();
    Close();
}

void IpcServer::Close() noexcept {
    std::optional<std::size_t> unread;
    std::optional<WaitingLine::Flood> floods[2];
    {
        // What is in line is closed here, under the lock, which needs no memory: a stop may come
        // when there is none to be had.
        std::lock_guard lock(lock_);
        toRead_.Close();
        unread = toRead_.UnreadLeft();
        forService_.Close();
        forGate_.Close();
        floods[0] = forService_.FloodLeft();
        floods[1] = forGate_.FloodLeft();
    }
    if (unread) LogUnread(*unread);
    for (const auto& flood : floods)
        if (flood) Log(*flood);
}

std::size_t IpcServer::WaitingThreads() {
    std::lock_guard lock(lock_);
    return forService_.Running() + forGate_.Running();
}

std::size_t IpcServer::InLine() {
    std::vector<WaitingLine::Entry> gone;
    std::lock_guard lock(lock_);
    forService_.Purge(gone);
    forGate_.Purge(gone);
    return forService_.InLine() + forGate_.InLine();
}

std::size_t IpcServer::InLineOf(std::uint32_t process) {
    std::lock_guard lock(lock_);
    return forService_.InLineOf(process) + forGate_.InLineOf(process);
}

void IpcServer::Take(std::unique_ptr<Platform::PipeRequest> request) {
    ReadingLine::Entry next{std::move(request), {}};
    {
        std::lock_guard lock(lock_);
        next.Line = next.Request->TakeLine();
        // What is not read now or kept is closed without a word, outside the lock.
        if (toRead_.Arrive(next, Clock::now()) != ReadingLine::Arrival::ReadNow) return;
    }
    try {
        auto counted = std::make_shared<Counted>(pooled_);
        // The pool's work must be copyable: the request is held through a shared slot.
        auto held = std::make_shared<ReadingLine::Entry>(std::move(next));
        std::function<void()> work = [this, counted, held] { ReadInTurn(std::move(*held)); };
        // Never here, on the listener's thread: what it holds up is every other client.
        if (Os::ThreadPool::TryRun(work, Hold::Brief)) return;
    } catch (...) {
    }
    // Nothing to be had to serve it with: the connection is closed without a word, and the next
    // one is read when it comes.
    std::lock_guard lock(lock_);
    toRead_.Unstarted();
}

void IpcServer::ReadInTurn(ReadingLine::Entry next) {
    for (;;) {
        try {
            Serve(std::move(next.Request), next.Line);
        } catch (...) {
            // A request that could not be served (no memory for its place in line) is closed
            // unanswered; the reader goes on with the next.
        }
        std::optional<ReadingLine::Entry> following;
        std::optional<std::size_t> unread;
        {
            std::lock_guard lock(lock_);
            following = toRead_.Done();
            unread = toRead_.UnreadToTell(Clock::now());
        }
        if (unread) LogUnread(*unread);
        if (!following) return;
        next = std::move(*following);
    }
}

void IpcServer::Serve(std::unique_ptr<Platform::PipeRequest> request, const std::string& line) {
    Api::IpcRequest decoded;
    try {
        auto result = Api::ApiJson::Decode<Api::IpcRequest>(line);
        // A line that is not a request gets no reply.
        if (!result.Ok()) return;
        decoded = result.Value.value_or(Api::IpcRequest{});
    } catch (...) {
        return;
    }
    MonitorAgent::Wait wait = MonitorAgent::WaitsFor(decoded);
    if (wait == MonitorAgent::Wait::None) {
        // Read only for a command that needs it: it is a round trip to the system.
        std::uint32_t client = MonitorAgent::UsesClientProcess(decoded) ? request->ClientProcessId() : 0;
        return Answer(*request, agent_.Handle(decoded, client));
    }
    if (auto now = agent_.AnswerAtOnce(decoded)) return Answer(*request, *now);
    RunOrQueue(LineFor(wait), {std::move(request), std::move(decoded), 0});
}

void IpcServer::RunOrQueue(WaitingLine& line, WaitingLine::Entry entry) {
    // A client that let go already takes no place.
    if (entry.Request->Ended()) return;
    entry.Process = entry.Request->ClientProcessId();
    WaitingLine::Admission admission;
    {
        // What leaves the line is closed here, outside the lock and before the command runs.
        std::vector<WaitingLine::Entry> gone;
        admission = Step(line, [&](Clock::time_point now) { return line.Admit(entry, now, gone); });
    }
    if (admission != WaitingLine::Admission::Run) return;
    std::shared_ptr<WaitingLine::Entry> held;
    try {
        held = std::make_shared<WaitingLine::Entry>(std::move(entry));
        auto counted = std::make_shared<Counted>(pooled_);
        std::function<void()> work = [this, &line, counted, held] { Work(line, std::move(*held)); };
        // With no thread to be had it runs here.
        Os::ThreadPool::Run(std::move(work), Hold::MayBlock);
        return;
    } catch (...) {
    }
    // Not even the work could be made: it runs here, on the pool's thread this is on.
    Work(line, held ? std::move(*held) : std::move(entry));
}

void IpcServer::Work(WaitingLine& line, WaitingLine::Entry entry) {
    for (;;) {
        // Nothing runs after the stop, and a client that let go while its command was in line
        // never has it run.
        if (!stop_.stop_requested() && !entry.Request->ClientGone())
            Answer(*entry.Request, agent_.Handle(entry.Decoded, 0));
        entry.Request.reset();
        std::vector<WaitingLine::Entry> gone;
        std::optional<WaitingLine::Entry> next =
            Step(line, [&](Clock::time_point now) { return line.Done(entry, now, gone); });
        if (!next) return;
        entry = std::move(*next);
    }
}

template <class Change>
auto IpcServer::Step(WaitingLine& line, Change change) -> decltype(change(Clock::now())) {
    std::optional<WaitingLine::Flood> flood;
    auto changed = [&] {
        std::lock_guard lock(lock_);
        Clock::time_point now = Clock::now();
        auto result = change(now);
        flood = line.FloodToTell(now);
        return result;
    }();
    if (flood) Log(*flood);
    return changed;
}

void IpcServer::Answer(Platform::PipeRequest& request, const Api::IpcResponse& reply) {
    try {
        // The command has no time limit; the reply is written within the connection's.
        request.Reply(Api::ApiJson::Encode(reply));
    } catch (...) {
        // A connection that fails is closed without a word; the agent is not affected.
    }
}

void IpcServer::LogUnread(std::size_t closed) {
    try {
        Core::Log::Warn("Closed " + std::to_string(closed) +
                        " pipe connections unanswered: their requests came in faster than they could be read");
    } catch (...) {
    }
}

void IpcServer::Log(const WaitingLine::Flood& flood) {
    try {
        Core::Log::Warn("Closed " + std::to_string(flood.TurnedAway) +
                        " pipe connections unanswered: their commands would have waited behind too many others (most "
                        "from process " + std::to_string(flood.Most) + ")");
    } catch (...) {
    }
}

}  // namespace Veridane::Agent
