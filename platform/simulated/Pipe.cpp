/*
 * Implements the pipe's server and client ends over shared in-memory state: the PipeTransport
 * mutex guards every instance and connection, and condition variables wake waiters. CreateServer
 * asks the transport for an instance. Connect waits for an open instance with no link, attaches a
 * new connection and closes the instance to other clients. Both ends then exchange bytes through
 * the connection's two queues. SimulatedPipe's setters change refusal, process ids and failure
 * counts on the same state.
 */
#include "platform/Pipe.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/simulated/PipeTransport.h"
#include "platform/simulated/SimulatedPipe.h"

namespace Veridane::Platform {

namespace {

using Simulated::Broken;
using Simulated::Ended;
using Simulated::PipeConnection;
using Simulated::PipeInstance;
using Simulated::PipeTransport;

constexpr std::uint32_t NoProcessOnOtherEnd = 232;

// The process a client of this thread is of, for tests that play several processes.
thread_local std::optional<std::uint32_t> ThreadClientProcessId;

PipeTransport& Shared() { return PipeTransport::Shared(); }

// Waits on `told` until `ready` holds; false when the deadline passed or its token fired first.
template <class Ready>
bool WaitUntil(std::unique_lock<std::mutex>& lock, const Base::Deadline& deadline, Ready ready,
               std::condition_variable_any& told) {
    // A deadline with no time waits on its token alone; both forms return the predicate's value,
    // so a state that became ready as time ran out still counts.
    if (deadline.At()) return told.wait_until(lock, deadline.Token(), *deadline.At(), ready);
    return told.wait(lock, deadline.Token(), ready);
}

// Which way bytes go on a connection.
enum class Way { ToServer, ToClient };

PipeIo ReadFrom(PipeConnection& link, Way way, std::span<char> buffer, const Base::Deadline& deadline) {
    // Each direction has its own queue and writer flag; a read waits until bytes are queued or the
    // writer has closed.
    std::deque<char>& queue = way == Way::ToServer ? link.ToServer : link.ToClient;
    const bool& writerOpen = way == Way::ToServer ? link.ClientOpen : link.ServerOpen;
    std::unique_lock lock(Shared().Mutex);
    // A deadline already over fails before any wait, even with bytes queued.
    if (deadline.Over()) return {0, Ended(deadline)};
    if (!WaitUntil(lock, deadline, [&] { return !queue.empty() || !writerOpen; }, link.Changed))
        return {0, Ended(deadline)};
    // Returns what is queued now without waiting to fill the buffer: 3 queued bytes and a 10-byte
    // buffer give 3; none queued and a closed writer give 0 with no error.
    std::size_t n = std::min(buffer.size(), queue.size());
    std::copy_n(queue.begin(), n, buffer.begin());
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
    // A server write that waited for room may be over now.
    Simulated::Notify(link);
    return {n, std::nullopt};
}

PipeIo WriteTo(PipeConnection& link, Way way, std::span<const char> bytes, const Base::Deadline& deadline) {
    std::deque<char>& queue = way == Way::ToServer ? link.ToServer : link.ToClient;
    const bool& readerOpen = way == Way::ToServer ? link.ServerOpen : link.ClientOpen;
    std::lock_guard lock(Shared().Mutex);
    if (deadline.Over()) return {0, Ended(deadline)};
    // Writes never wait for room, as the queue has no limit; they fail only on a passed deadline
    // or a closed reader.
    if (!readerOpen) return {0, Broken()};
    queue.insert(queue.end(), bytes.begin(), bytes.end());
    Simulated::Notify(link);
    return {bytes.size(), std::nullopt};
}

class SimulatedServerEnd final : public PipeServerEnd {
public:
    explicit SimulatedServerEnd(std::shared_ptr<PipeInstance> instance) : instance_(std::move(instance)) {}
    // Closing takes the transport's lock, the lock every other call on the instance takes.
    ~SimulatedServerEnd() override {
        std::lock_guard lock(Shared().Mutex);
        Simulated::CloseInstance(instance_);
    }

    PipeIo Read(std::span<char> buffer, const Base::Deadline& deadline) override {
        // Before a client has connected, reads and writes fail as a broken pipe instead of
        // waiting.
        if (!Connected()) return {0, Broken()};
        return ReadFrom(*instance_->Link, Way::ToServer, buffer, deadline);
    }
    PipeIo Write(std::span<const char> bytes, const Base::Deadline& deadline) override {
        if (!Connected()) return {0, Broken()};
        return WriteTo(*instance_->Link, Way::ToClient, bytes, deadline);
    }
    PipeStatus Flush(const Base::Deadline&) override { return std::nullopt; }

    PipeStatus WaitForClient(const Base::Deadline& deadline) override {
        std::unique_lock lock(Shared().Mutex);
        // Waits on the transport's condition, which Connect notifies after it links an instance.
        if (!WaitUntil(lock, deadline, [&] { return instance_->Link != nullptr; }, Shared().Changed))
            return Ended(deadline);
        // A client that opened and closed again before the wait ended.
        const PipeConnection& link = *instance_->Link;
        // A closed client with nothing queued left before the wait returned; with bytes queued the
        // server still gets them.
        if (!link.ClientOpen && link.ToServer.empty()) {
            return PipeError(PipeErrorKind::Io, "No process is on the other end of the pipe. (error 232)",
                             NoProcessOnOtherEnd);
        }
        return std::nullopt;
    }

    PipeStatus Drain(const Base::Deadline& deadline) override {
        if (!Connected()) return Broken();
        std::unique_lock lock(Shared().Mutex);
        PipeConnection& link = *instance_->Link;
        // The predicate empties the incoming queue each time it is checked, so the client's bytes
        // are dropped until it closes; a deadline that passes first returns Ended.
        if (!WaitUntil(
                lock, deadline,
                [&] {
                    link.ToServer.clear();
                    return !link.ClientOpen;
                },
                link.Changed)) {
            return Ended(deadline);
        }
        return std::nullopt;
    }

    std::uint32_t ClientProcessId() override {
        std::lock_guard lock(Shared().Mutex);
        // 0 before a client has connected.
        return instance_->Link ? instance_->Link->ClientProcessId : 0;
    }

private:
    bool Connected() {
        std::lock_guard lock(Shared().Mutex);
        return instance_->Link != nullptr;
    }

    std::shared_ptr<PipeInstance> instance_;
};

class SimulatedClientEnd final : public PipeClientEnd {
public:
    explicit SimulatedClientEnd(std::shared_ptr<PipeConnection> link) : link_(std::move(link)) {}
    ~SimulatedClientEnd() override {
        std::lock_guard lock(Shared().Mutex);
        // A server read then sees end of stream, a server Drain returns, and server writes fail as
        // broken.
        link_->ClientOpen = false;
        Simulated::Notify(*link_);
    }

    PipeIo Read(std::span<char> buffer, const Base::Deadline& deadline) override {
        return ReadFrom(*link_, Way::ToClient, buffer, deadline);
    }
    PipeIo Write(std::span<const char> bytes, const Base::Deadline& deadline) override {
        return WriteTo(*link_, Way::ToServer, bytes, deadline);
    }
    PipeStatus Flush(const Base::Deadline&) override { return std::nullopt; }

    // nullopt unless a server process id was set on the transport before Connect.
    std::optional<std::uint32_t> ServerProcessId() override {
        std::lock_guard lock(Shared().Mutex);
        return link_->ServerProcessId;
    }

private:
    std::shared_ptr<PipeConnection> link_;
};

}  // namespace

namespace Pipe {

PipeServerResult CreateServer(bool first) {
    std::lock_guard lock(Shared().Mutex);
    // When no instance comes back, the transport's error is passed on.
    Simulated::PipeCreated created = Simulated::CreateInstance(first);
    if (!created.Instance) return {nullptr, std::move(created.Error)};
    return {std::make_unique<SimulatedServerEnd>(std::move(created.Instance)), std::nullopt};
}

PipeClientResult Connect(const Base::Deadline& deadline) {
    PipeTransport& t = Shared();
    std::unique_lock lock(t.Mutex);
    std::shared_ptr<PipeInstance> free;
    // Absent or busy: wait for a free instance, as the real client tries again.
    bool found = WaitUntil(lock, deadline, [&] {
        if (t.Refused) return true;
        auto it = std::find_if(t.Instances.begin(), t.Instances.end(), [](auto& i) { return i->Open && !i->Link; });
        if (it != t.Instances.end()) free = *it;
        return free != nullptr;
    }, t.Connectable);
    if (!found) return {nullptr, Ended(deadline)};
    // A refusal answers access denied before any instance is taken.
    if (t.Refused) return {nullptr, PipeError(PipeErrorKind::AccessDenied, "Access is denied. (error 5)", 5)};
    auto link = std::make_shared<PipeConnection>();
    // This thread's id, when set, wins over the transport's client id.
    link->ClientProcessId = ThreadClientProcessId.value_or(t.ClientProcessId);
    link->ServerProcessId = t.ServerProcessId;
    link->Watch = free->Watch;
    free->Link = link;
    // Clearing Open drops the instance from the search above, so the next client waits for
    // another.
    free->Open = false;
    Simulated::Notify(*link);
    // A server end that waits for its client without a port.
    t.Changed.notify_all();
    return {std::make_unique<SimulatedClientEnd>(std::move(link)), std::nullopt};
}

}  // namespace Pipe

namespace Simulated::SimulatedPipe {

// Restores the flags, process ids and failure counts and wakes every waiter, but leaves the
// instances and their connections in place.
void Reset() {
    PipeTransport& t = Shared();
    std::lock_guard lock(t.Mutex);
    t.HeldElsewhere = false;
    t.Refused = false;
    t.ServerProcessId.reset();
    t.ClientProcessId = 0;
    t.PostFailures = 0;
    t.DisconnectFailures = 0;
    t.NoticesHeld = false;
    t.Changed.notify_all();
    t.Connectable.notify_all();
}

void SetHeldElsewhere(bool held) {
    std::lock_guard lock(Shared().Mutex);
    Shared().HeldElsewhere = held;
}

void SetRefused(bool refused) {
    std::lock_guard lock(Shared().Mutex);
    Shared().Refused = refused;
    // Wakes waiting Connect calls so a refusal ends their wait at once.
    Shared().Connectable.notify_all();
}

void SetServerProcessId(std::optional<std::uint32_t> id) {
    std::lock_guard lock(Shared().Mutex);
    Shared().ServerProcessId = id;
}

void SetClientProcessId(std::uint32_t id) {
    std::lock_guard lock(Shared().Mutex);
    Shared().ClientProcessId = id;
}

void FailPosts(std::size_t count) {
    std::lock_guard lock(Shared().Mutex);
    Shared().PostFailures = count;
}

void FailDisconnects(std::size_t count) {
    std::lock_guard lock(Shared().Mutex);
    Shared().DisconnectFailures = count;
}

void HoldNoticesOfLettingGo(bool held) {
    std::lock_guard lock(Shared().Mutex);
    Shared().NoticesHeld = held;
    // Notifies the transport's condition so waits on it recheck.
    Shared().Changed.notify_all();
}

// Applies only to clients that connect from the calling thread afterwards.
void SetClientProcessIdOfThisThread(std::optional<std::uint32_t> id) { ThreadClientProcessId = id; }

std::size_t Instances() {
    std::lock_guard lock(Shared().Mutex);
    // Counts the transport's instance list, which Reset leaves as it is.
    return Shared().Instances.size();
}

}  // namespace Simulated::SimulatedPipe

}  // namespace Veridane::Platform
