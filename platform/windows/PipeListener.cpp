#include "platform/PipeListener.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <climits>
#include <functional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/PipeLineBuffer.h"
#include "platform/windows/PipeEnds.h"

namespace Veridane::Platform {

namespace {

using Clock = std::chrono::steady_clock;
using Os::Windows::UniqueFile;
using Os::Windows::UniqueHandle;

// The completion key of the packet that tells the listener's thread of the stop; a
// connection's key is its address.
constexpr ULONG_PTR WakeKey = 0;

// A slim reader/writer lock held exclusively: unlike std::mutex of this runtime, it waits
// without a kernel object.
class SlimLock {
public:
    void lock() { ::AcquireSRWLockExclusive(&lock_); }
    void unlock() { ::ReleaseSRWLockExclusive(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};
using Hold = std::lock_guard<SlimLock>;

// At every stage but Handed at most one operation of the connection is under way; while one is
// (Pending), the connection is touched by no one but the completion's taker.
enum class Stage { Listening, Reading, Handed, Writing, Draining };

struct Outcome {
    DWORD Bytes = 0;
    DWORD Error = 0;  // 0 on success
};

struct Connection {
    explicit Connection(UniqueFile handle) : Handle(std::move(handle)) {}
    UniqueFile Handle;
    OVERLAPPED Overlapped{};
    Stage At = Stage::Listening;
    bool Pending = false;
    bool Cancelled = false;
    // A success that completes at once brings no packet.
    bool SkipsPort = false;
    // Closed while handed: its request finds it so and lets it go.
    bool Ended = false;
    // The outcome a posted packet stands for, when another thread hands the connection back.
    std::optional<Outcome> Posted;
    Clock::time_point Limit = Clock::time_point::max();  // set at the connect
    PipeLineBuffer Line;
    std::array<char, Pipe::ReadChunk> Buffer{};
    std::string Reply;
    std::size_t Written = 0;
};

class PortListener;

class PortRequest final : public PipeRequest {
public:
    PortRequest(PortListener& listener, Connection& connection, std::string line)
        : listener_(listener), connection_(connection), line_(std::move(line)) {}
    ~PortRequest() override;
    const std::string& Line() const override { return line_; }
    std::uint32_t ClientProcessId() override;
    bool Ended() const override;
    void Reply(std::string_view text) override;

private:
    PortListener& listener_;
    Connection& connection_;
    std::string line_;
    bool given_ = false;
};

// The server ends are associated with one completion port, which the listener's own thread
// waits on. Whoever holds a request writes its reply directly; the completions come to the
// port.
class PortListener final : public PipeListener {
public:
    PortListener(const PipeListening& settings, std::stop_token stop, PipeHandlers handlers);
    ~PortListener() override;
    void Stop() override;

    // For a handed connection's request, on any thread.
    std::uint32_t ClientProcessId(Connection& connection);
    bool Ended(Connection& connection);
    void Reply(Connection& connection, std::string_view text);
    void Drop(Connection& connection);

private:
    enum class Thread { Listener, Other };

    void Run();
    // The members below are the caller's under lock_.
    void Refill(Clock::time_point now, std::vector<PipeError>& failures);
    void Listen(Connection& connection);
    void CancelOverdue(Clock::time_point now);
    void CancelAll();
    void End(Connection& connection);
    DWORD WaitMilliseconds(Clock::time_point now) const;
    // Moves the connection on from an outcome, through every step that completes at once, until
    // it waits for an operation, is handed on (to handed_) or is over.
    void Drive(Connection& connection, Outcome outcome, Thread on);
    std::optional<Outcome> Step(Connection& connection, Outcome outcome);
    std::optional<Outcome> Receive(Connection& connection);
    std::optional<Outcome> Send(Connection& connection);
    // Started an overlapped operation: the outcome when it is over at once with no packet to
    // come, none when its completion comes through the port.
    std::optional<Outcome> Started(Connection& connection, BOOL done);
    // The exchange is over: the end waits for the next client, or is closed.
    void Finish(Connection& connection, Thread on);
    // New ends are made only once this few are left, up to settings_.Listening: until then an
    // exchange's end, made ready for the next client, tops them up without a new instance.
    std::size_t RefillBelow() const { return std::max<std::size_t>(1, settings_.Listening / 2); }
    void Close(Connection& connection) {
        if (connection.At == Stage::Listening) --listening_;
        connections_.erase(&connection);
    }

    const PipeListening settings_;
    Base::LinkedStop stop_;
    const PipeHandlers handlers_;
    UniqueHandle port_;

    SlimLock lock_;
    std::unordered_map<Connection*, std::unique_ptr<Connection>> connections_;
    std::size_t listening_ = 0;
    std::size_t pending_ = 0;  // operations and posts whose packet has not been taken yet
    bool first_ = true;        // no creation succeeded yet: a name another process holds is refused
    Clock::time_point retry_{};
    // No connection's limit passes before this.
    Clock::time_point nextCheck_ = Clock::time_point::max();
    // Requests whose line came in, handed on by the listener's thread once it has let go of the
    // lock: whoever takes one may reply at once.
    std::vector<std::unique_ptr<PipeRequest>> handed_;

    std::stop_callback<std::function<void()>> onStop_;
    // Last: started once everything it touches is there, joined before any of it goes.
    std::thread thread_;
};

PortRequest::~PortRequest() {
    if (!given_) listener_.Drop(connection_);
}

std::uint32_t PortRequest::ClientProcessId() { return listener_.ClientProcessId(connection_); }

bool PortRequest::Ended() const { return listener_.Ended(connection_); }

void PortRequest::Reply(std::string_view text) {
    if (given_) return;
    given_ = true;
    listener_.Reply(connection_, text);
}

UniqueHandle NewPort() {
    HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (!port) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateIoCompletionPort");
    return UniqueHandle(port);
}

PortListener::PortListener(const PipeListening& settings, std::stop_token stop, PipeHandlers handlers)
    : settings_(settings),
      stop_({std::move(stop)}),
      handlers_(std::move(handlers)),
      port_(NewPort()),
      onStop_(stop_.Token(), [this] { ::PostQueuedCompletionStatus(port_.get(), 0, WakeKey, nullptr); }),
      thread_([this] { Run(); }) {}

PortListener::~PortListener() {
    Stop();
    // What the thread left is what requests held: none may be held now.
    Hold hold(lock_);
    connections_.clear();
}

void PortListener::Stop() {
    stop_.Stop();
    if (thread_.joinable()) thread_.join();
}

void PortListener::Run() {
    std::vector<PipeError> failures;
    std::vector<std::unique_ptr<PipeRequest>> handed;
    for (;;) {
        DWORD wait = INFINITE;
        {
            Hold hold(lock_);
            Clock::time_point now = Clock::now();
            if (stop_.Token().stop_requested()) {
                CancelAll();
                if (pending_ == 0) return;
            } else {
                Refill(now, failures);
                CancelOverdue(now);
                wait = WaitMilliseconds(now);
            }
            handed.swap(handed_);
        }
        for (const PipeError& failure : failures) handlers_.CreateFailed(failure);
        failures.clear();
        for (auto& request : handed) handlers_.Request(std::move(request));
        handed.clear();

        // One packet at a time: a batch would ask the port once more for each, in vain when
        // packets come one by one, as they mostly do.
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        BOOL done = ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, wait);
        // The stop's wake, or the wait's time is up.
        if (!overlapped) continue;
        DWORD error = done ? 0 : ::GetLastError();
        {
            Hold hold(lock_);
            auto& connection = *reinterpret_cast<Connection*>(key);
            --pending_;
            connection.Pending = false;
            Outcome outcome{bytes, error};
            if (connection.Posted) outcome = *std::exchange(connection.Posted, std::nullopt);
            Drive(connection, outcome, Thread::Listener);
            handed.swap(handed_);
        }
        for (auto& request : handed) handlers_.Request(std::move(request));
        handed.clear();
    }
}

void PortListener::Refill(Clock::time_point now, std::vector<PipeError>& failures) {
    if (now < retry_ || listening_ >= RefillBelow()) return;
    // One try per missing end in a pass; an end a client took as it was made is made again in the
    // next pass.
    for (std::size_t missing = settings_.Listening - std::min(listening_, settings_.Listening); missing > 0; --missing) {
        Windows::PipeInstance created = Windows::CreatePipeInstance(first_);
        if (!created.Handle) {
            retry_ = now + settings_.CreateRetry;
            failures.push_back(std::move(*created.Error));
            return;
        }
        first_ = false;
        auto owned = std::make_unique<Connection>(std::move(created.Handle));
        Connection& connection = *owned;
        if (!::CreateIoCompletionPort(connection.Handle.get(), port_.get(), reinterpret_cast<ULONG_PTR>(&connection), 0)) {
            DWORD error = ::GetLastError();
            retry_ = now + settings_.CreateRetry;
            failures.emplace_back(PipeErrorKind::Io, "Could not watch the pipe (error " + std::to_string(error) + ")", error);
            return;
        }
        connection.SkipsPort = ::SetFileCompletionNotificationModes(
                                   connection.Handle.get(),
                                   FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE) != FALSE;
        connections_.emplace(&connection, std::move(owned));
        Listen(connection);
    }
}

void PortListener::Listen(Connection& connection) {
    connection.At = Stage::Listening;
    ++listening_;
    connection.Overlapped = OVERLAPPED{};
    BOOL done = ::ConnectNamedPipe(connection.Handle.get(), &connection.Overlapped);
    // A client that opened its end before the connect: no packet comes.
    if (!done && ::GetLastError() == ERROR_PIPE_CONNECTED) return Drive(connection, {}, Thread::Listener);
    // Any other error at once: a client that came and went.
    if (auto outcome = Started(connection, done)) Drive(connection, *outcome, Thread::Listener);
}

void PortListener::CancelOverdue(Clock::time_point now) {
    if (now < nextCheck_) return;
    nextCheck_ = Clock::time_point::max();
    for (auto& [address, connection] : connections_) {
        if (connection->At == Stage::Listening || connection->Cancelled || connection->Ended) continue;
        if (connection->Limit > now) {
            nextCheck_ = std::min(nextCheck_, connection->Limit);
            continue;
        }
        End(*connection);
    }
}

void PortListener::CancelAll() {
    for (auto& [address, connection] : connections_)
        if (!connection->Ended && !connection->Cancelled) End(*connection);
}

void PortListener::End(Connection& connection) {
    if (connection.Pending) {
        // Its completion, aborted or not, closes it.
        ::CancelIoEx(connection.Handle.get(), &connection.Overlapped);
        connection.Cancelled = true;
    } else if (connection.At == Stage::Handed) {
        // Its request may still wait for its turn or run: the end goes now, the record when the
        // request lets go.
        connection.Handle.reset();
        connection.Ended = true;
    }
}

DWORD PortListener::WaitMilliseconds(Clock::time_point now) const {
    Clock::time_point wake = nextCheck_;
    // Ends that clients took at once, as they were made, are made again without a wait.
    if (listening_ < RefillBelow()) wake = std::min(wake, std::max(retry_, now));
    if (wake == Clock::time_point::max()) return INFINITE;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    return static_cast<DWORD>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
}

void PortListener::Drive(Connection& connection, Outcome outcome, Thread on) {
    std::optional<Outcome> next = outcome;
    for (;;) {
        if (stop_.Token().stop_requested() || connection.Cancelled || Clock::now() >= connection.Limit) break;
        next = Step(connection, *next);
        if (next) continue;
        // Waiting for an operation, or handed on; otherwise this exchange is over.
        if (connection.Pending || connection.At == Stage::Handed) return;
        break;
    }
    Finish(connection, on);
}

std::optional<Outcome> PortListener::Step(Connection& connection, Outcome outcome) {
    switch (connection.At) {
    case Stage::Listening:
        --listening_;
        connection.At = Stage::Reading;
        if (outcome.Error != 0) return std::nullopt;
        connection.Limit = Clock::now() + settings_.Limit;
        nextCheck_ = std::min(nextCheck_, connection.Limit);
        return Receive(connection);
    case Stage::Reading: {
        if (outcome.Error == 0 && outcome.Bytes > 0) {
            PipeLineBuffer::State state = connection.Line.Add(std::string_view(connection.Buffer.data(), outcome.Bytes));
            if (state == PipeLineBuffer::State::Reading) return Receive(connection);
            if (state == PipeLineBuffer::State::Over) return std::nullopt;
        } else if (outcome.Error != 0 && !Windows::IsClosed(outcome.Error)) {
            return std::nullopt;
        }
        // The line is in, or the client let go after what it sent.
        std::optional<std::string> line = connection.Line.Text();
        if (!line) return std::nullopt;
        connection.At = Stage::Handed;
        handed_.push_back(std::make_unique<PortRequest>(*this, connection, std::move(*line)));
        return std::nullopt;
    }
    case Stage::Writing:
        if (outcome.Error != 0) return std::nullopt;
        connection.Written += outcome.Bytes;
        if (connection.Written < connection.Reply.size()) return Send(connection);
        connection.Reply = std::string();
        connection.At = Stage::Draining;
        return Receive(connection);
    case Stage::Draining:
        // Whatever more the client sends is not this exchange's; its letting go ends it.
        if (outcome.Error != 0 || outcome.Bytes == 0) return std::nullopt;
        return Receive(connection);
    case Stage::Handed:
        // Given back without a reply.
        connection.At = Stage::Draining;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Outcome> PortListener::Started(Connection& connection, BOOL done) {
    if (!done) {
        DWORD error = ::GetLastError();
        if (error != ERROR_IO_PENDING) return Outcome{0, error};
    } else if (connection.SkipsPort) {
        Outcome outcome;
        ::GetOverlappedResult(connection.Handle.get(), &connection.Overlapped, &outcome.Bytes, FALSE);
        return outcome;
    }
    connection.Pending = true;
    ++pending_;
    return std::nullopt;
}

std::optional<Outcome> PortListener::Receive(Connection& connection) {
    connection.Overlapped = OVERLAPPED{};
    return Started(connection, ::ReadFile(connection.Handle.get(), connection.Buffer.data(),
                                          static_cast<DWORD>(connection.Buffer.size()), nullptr, &connection.Overlapped));
}

std::optional<Outcome> PortListener::Send(Connection& connection) {
    connection.Overlapped = OVERLAPPED{};
    const char* from = connection.Reply.data() + connection.Written;
    auto size = static_cast<DWORD>(connection.Reply.size() - connection.Written);
    return Started(connection, ::WriteFile(connection.Handle.get(), from, size, nullptr, &connection.Overlapped));
}

void PortListener::Finish(Connection& connection, Thread on) {
    if (on == Thread::Other) {
        // Made ready for the next client by the listener's thread, which counts the listening ends.
        connection.Posted = Outcome{0, ERROR_BROKEN_PIPE};
        connection.Pending = true;
        ++pending_;
        if (::PostQueuedCompletionStatus(port_.get(), 0, reinterpret_cast<ULONG_PTR>(&connection), &connection.Overlapped))
            return;
        connection.Posted.reset();
        connection.Pending = false;
        --pending_;
        Close(connection);
        return;
    }
    bool keep = !stop_.Token().stop_requested() && listening_ < settings_.Listening && connection.Handle &&
                ::DisconnectNamedPipe(connection.Handle.get());
    if (!keep) return Close(connection);
    // The same end waits for the next client: no new instance, no new binding to the port.
    connection.Cancelled = false;
    connection.Limit = Clock::time_point::max();
    connection.Line = PipeLineBuffer();
    connection.Reply = std::string();
    connection.Written = 0;
    Listen(connection);
}

std::uint32_t PortListener::ClientProcessId(Connection& connection) {
    // Under the lock: the listener closes a handed end at its limit or the stop.
    Hold hold(lock_);
    return connection.Ended ? 0 : Windows::ClientProcessIdOf(connection.Handle.get());
}

bool PortListener::Ended(Connection& connection) {
    Hold hold(lock_);
    return connection.Ended;
}

void PortListener::Reply(Connection& connection, std::string_view text) {
    Hold hold(lock_);
    if (connection.Ended) return Close(connection);
    if (stop_.Token().stop_requested() || Clock::now() >= connection.Limit) return Finish(connection, Thread::Other);
    connection.Reply.reserve(text.size() + 1);
    connection.Reply.append(text);
    connection.Reply.push_back('\n');
    connection.At = Stage::Writing;
    if (auto outcome = Send(connection)) Drive(connection, *outcome, Thread::Other);
}

void PortListener::Drop(Connection& connection) {
    Hold hold(lock_);
    if (connection.Ended) return Close(connection);
    Finish(connection, Thread::Other);
}

}  // namespace

namespace Pipe {

std::unique_ptr<PipeListener> Listen(const PipeListening& settings, std::stop_token stop, PipeHandlers handlers) {
    return std::make_unique<PortListener>(settings, std::move(stop), std::move(handlers));
}

}  // namespace Pipe

}  // namespace Veridane::Platform
