#include "platform/PipeListener.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <climits>
#include <functional>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "platform/PipeLineBuffer.h"
#include "platform/windows/PipeEnds.h"

namespace Veridane::Platform {

namespace {

using Clock = std::chrono::steady_clock;
using Os::Windows::UniqueFile;
using Os::Windows::UniqueHandle;

// The completion key of a packet that only wakes a waiting thread; a connection's key is its
// address.
constexpr ULONG_PTR WakeKey = 0;

// At every stage but Handed exactly one operation of the connection is under way, and its
// completion comes through the port: the connection is freed only then.
enum class Stage { Listening, Reading, Handed, Writing, Draining };

struct Connection {
    explicit Connection(UniqueFile handle) : Handle(std::move(handle)) {}
    UniqueFile Handle;
    OVERLAPPED Overlapped{};
    Stage At = Stage::Listening;
    bool Cancelled = false;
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
    // The listener leaves a handed connection alone until the request gives it back.
    std::uint32_t ClientProcessId() override { return Windows::ClientProcessIdOf(connection_.Handle.get()); }
    void Reply(std::string_view text) override;

private:
    PortListener& listener_;
    Connection& connection_;
    std::string line_;
    bool given_ = false;
};

// The server ends are associated with one completion port, on which the threads in Next wait.
class PortListener final : public PipeListener {
public:
    PortListener(const PipeListening& settings, std::stop_token stop);
    ~PortListener() override;

    PipeNext Next() override;

    // For a handed connection's request.
    void Reply(Connection& connection, std::string_view text);
    void Drop(Connection& connection);

private:
    // The members below are the caller's under lock_.
    PipeStatus Refill(Clock::time_point now);
    void CancelOverdue(Clock::time_point now);
    void CancelAll();
    DWORD WaitMilliseconds(Clock::time_point now) const;
    std::unique_ptr<PipeRequest> Completed(Connection& connection, DWORD bytes, DWORD error);
    std::unique_ptr<PipeRequest> Receive(Connection& connection);
    void Send(Connection& connection);
    void Close(Connection& connection) { connections_.erase(&connection); }
    void Wake() { ::PostQueuedCompletionStatus(port_.get(), 0, WakeKey, nullptr); }

    const PipeListening settings_;
    const std::stop_token stop_;
    UniqueHandle port_;

    std::mutex lock_;
    std::unordered_map<Connection*, std::unique_ptr<Connection>> connections_;
    std::size_t listening_ = 0;
    std::size_t pending_ = 0;  // operations whose completion has not been taken yet
    bool first_ = true;        // no creation succeeded yet: a name another process holds is refused
    Clock::time_point retry_{};
    // No connection's limit passes before this.
    Clock::time_point nextCheck_ = Clock::time_point::max();

    // Last, so that it is gone before what it touches.
    std::stop_callback<std::function<void()>> onStop_;
};

PortRequest::~PortRequest() {
    if (!given_) listener_.Drop(connection_);
}

void PortRequest::Reply(std::string_view text) {
    if (given_) return;
    given_ = true;
    listener_.Reply(connection_, text);
}

UniqueHandle NewPort() {
    HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (!port) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateIoCompletionPort");
    return UniqueHandle(port);
}

PortListener::PortListener(const PipeListening& settings, std::stop_token stop)
    : settings_(settings), stop_(std::move(stop)), port_(NewPort()), onStop_(stop_, [this] { Wake(); }) {}

PortListener::~PortListener() {
    // No operation may outlive the connection it writes into.
    std::unique_lock lock(lock_);
    CancelAll();
    while (pending_ > 0) {
        lock.unlock();
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        (void)::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, INFINITE);
        lock.lock();
        if (overlapped) --pending_;
    }
}

PipeNext PortListener::Next() {
    for (;;) {
        DWORD wait = INFINITE;
        {
            std::lock_guard lock(lock_);
            Clock::time_point now = Clock::now();
            if (stop_.stop_requested()) {
                CancelAll();
                if (pending_ == 0) {
                    // For the next thread that waits.
                    Wake();
                    return {};
                }
            } else {
                if (PipeStatus failed = Refill(now)) return {nullptr, std::move(failed)};
                CancelOverdue(now);
                wait = WaitMilliseconds(now);
            }
        }
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        BOOL done = ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, wait);
        // A wake, or the wait's time is up.
        if (!overlapped) continue;
        DWORD error = done ? 0 : ::GetLastError();
        std::lock_guard lock(lock_);
        if (auto request = Completed(*reinterpret_cast<Connection*>(key), bytes, error)) {
            // Another thread takes over the waiting with limits, which this one may have held.
            Wake();
            return {std::move(request), std::nullopt};
        }
    }
}

PipeStatus PortListener::Refill(Clock::time_point now) {
    if (now < retry_) return std::nullopt;
    // One try per missing end: an end whose connect fails at once is not tried again until later.
    for (std::size_t missing = settings_.Listening - std::min(listening_, settings_.Listening); missing > 0; --missing) {
        Windows::PipeInstance created = Windows::CreatePipeInstance(first_);
        if (!created.Handle) {
            retry_ = now + settings_.CreateRetry;
            return std::move(created.Error);
        }
        first_ = false;
        auto owned = std::make_unique<Connection>(std::move(created.Handle));
        Connection& connection = *owned;
        if (!::CreateIoCompletionPort(connection.Handle.get(), port_.get(), reinterpret_cast<ULONG_PTR>(&connection), 0)) {
            DWORD error = ::GetLastError();
            retry_ = now + settings_.CreateRetry;
            return PipeError(PipeErrorKind::Io, "Could not watch the pipe (error " + std::to_string(error) + ")", error);
        }
        connections_.emplace(&connection, std::move(owned));
        // Even a connect that is over at once is taken up through the port.
        if (!::ConnectNamedPipe(connection.Handle.get(), &connection.Overlapped)) {
            DWORD error = ::GetLastError();
            if (error == ERROR_PIPE_CONNECTED) {
                // A client that opened its end between creation and the connect: no packet comes.
                ::PostQueuedCompletionStatus(port_.get(), 0, reinterpret_cast<ULONG_PTR>(&connection),
                                             &connection.Overlapped);
            } else if (error != ERROR_IO_PENDING) {
                // A client that came and went before the connect.
                Close(connection);
                continue;
            }
        }
        ++listening_;
        ++pending_;
    }
    return std::nullopt;
}

void PortListener::CancelOverdue(Clock::time_point now) {
    if (now < nextCheck_) return;
    nextCheck_ = Clock::time_point::max();
    for (auto& [address, connection] : connections_) {
        if (connection->At == Stage::Listening || connection->At == Stage::Handed || connection->Cancelled) continue;
        if (connection->Limit > now) {
            nextCheck_ = std::min(nextCheck_, connection->Limit);
            continue;
        }
        // Its completion, aborted or not, closes it.
        ::CancelIoEx(connection->Handle.get(), &connection->Overlapped);
        connection->Cancelled = true;
    }
}

void PortListener::CancelAll() {
    for (auto& [address, connection] : connections_) {
        if (connection->At == Stage::Handed || connection->Cancelled) continue;
        ::CancelIoEx(connection->Handle.get(), &connection->Overlapped);
        connection->Cancelled = true;
    }
}

DWORD PortListener::WaitMilliseconds(Clock::time_point now) const {
    Clock::time_point wake = nextCheck_;
    if (listening_ < settings_.Listening && retry_ > now) wake = std::min(wake, retry_);
    if (wake == Clock::time_point::max()) return INFINITE;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    return static_cast<DWORD>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
}

std::unique_ptr<PipeRequest> PortListener::Completed(Connection& connection, DWORD bytes, DWORD error) {
    --pending_;
    if (connection.At == Stage::Listening) --listening_;
    Clock::time_point now = Clock::now();
    if (stop_.stop_requested() || now >= connection.Limit) {
        Close(connection);
        return nullptr;
    }
    switch (connection.At) {
    case Stage::Listening:
        if (error != 0 && error != ERROR_PIPE_CONNECTED) break;
        connection.At = Stage::Reading;
        connection.Limit = now + settings_.Limit;
        nextCheck_ = std::min(nextCheck_, connection.Limit);
        return Receive(connection);
    case Stage::Reading: {
        PipeLineBuffer::State state = PipeLineBuffer::State::Reading;
        if (error == 0 && bytes > 0) {
            state = connection.Line.Add(std::string_view(connection.Buffer.data(), bytes));
            if (state == PipeLineBuffer::State::Reading) return Receive(connection);
        } else if (error != 0 && !Windows::IsClosed(error)) {
            break;
        }
        // The line is in, or the client let go after what it sent.
        std::optional<std::string> line = connection.Line.Text();
        if (!line) break;
        connection.At = Stage::Handed;
        return std::make_unique<PortRequest>(*this, connection, std::move(*line));
    }
    case Stage::Writing:
        if (error != 0) break;
        connection.Written += bytes;
        if (connection.Written < connection.Reply.size()) {
            Send(connection);
            return nullptr;
        }
        connection.Reply = std::string();
        connection.At = Stage::Draining;
        return Receive(connection);
    case Stage::Draining:
        // Whatever more the client sends is not this exchange's; its letting go ends it.
        if (error != 0 || bytes == 0) break;
        return Receive(connection);
    case Stage::Handed:
        break;
    }
    Close(connection);
    return nullptr;
}

std::unique_ptr<PipeRequest> PortListener::Receive(Connection& connection) {
    connection.Overlapped = OVERLAPPED{};
    ++pending_;
    if (::ReadFile(connection.Handle.get(), connection.Buffer.data(), static_cast<DWORD>(connection.Buffer.size()),
                   nullptr, &connection.Overlapped))
        return nullptr;
    DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) return nullptr;
    // Failed at once: no packet comes. A client gone after a line without its line feed still
    // has that line taken.
    return Completed(connection, 0, error);
}

void PortListener::Send(Connection& connection) {
    connection.Overlapped = OVERLAPPED{};
    const char* from = connection.Reply.data() + connection.Written;
    auto size = static_cast<DWORD>(connection.Reply.size() - connection.Written);
    if (!::WriteFile(connection.Handle.get(), from, size, nullptr, &connection.Overlapped) &&
        ::GetLastError() != ERROR_IO_PENDING) {
        Close(connection);
        return;
    }
    ++pending_;
}

void PortListener::Reply(Connection& connection, std::string_view text) {
    std::lock_guard lock(lock_);
    if (stop_.stop_requested() || Clock::now() >= connection.Limit) {
        Close(connection);
        return;
    }
    connection.Reply.reserve(text.size() + 1);
    connection.Reply.append(text);
    connection.Reply.push_back('\n');
    connection.At = Stage::Writing;
    nextCheck_ = std::min(nextCheck_, connection.Limit);
    Send(connection);
}

void PortListener::Drop(Connection& connection) {
    std::lock_guard lock(lock_);
    Close(connection);
}

}  // namespace

namespace Pipe {

std::unique_ptr<PipeListener> Listen(const PipeListening& settings, std::stop_token stop) {
    return std::make_unique<PortListener>(settings, std::move(stop));
}

}  // namespace Pipe

}  // namespace Veridane::Platform
