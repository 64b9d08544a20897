#include "platform/Pipe.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/simulated/SimulatedPipe.h"

namespace Veridane::Platform {

namespace {

constexpr std::uint32_t BrokenPipe = 109;
constexpr std::uint32_t NoProcessOnOtherEnd = 232;

struct Connection {
    std::deque<char> ToServer;
    std::deque<char> ToClient;
    bool ServerOpen = true;
    bool ClientOpen = true;
    std::uint32_t ClientProcessId = 0;
    std::optional<std::uint32_t> ServerProcessId;
};

struct Instance {
    std::shared_ptr<Connection> Link;  // set once a client opened it
};

// One lock for the whole transport: simple, and the tests that use it are small.
struct Transport {
    std::mutex Mutex;
    std::condition_variable_any Changed;
    std::vector<std::shared_ptr<Instance>> Instances;
    bool HeldElsewhere = false;
    bool Refused = false;
    std::optional<std::uint32_t> ServerProcessId;
    std::uint32_t ClientProcessId = 0;
};

Transport& Shared() {
    static Transport transport;
    return transport;
}

PipeError Ended(const Core::Deadline& deadline) {
    if (deadline.Stopped()) return PipeError(PipeErrorKind::Stopped, "The pipe operation was cancelled.");
    return PipeError(PipeErrorKind::TimedOut, "The pipe operation timed out.");
}

PipeError Broken() { return PipeError(PipeErrorKind::Io, "The pipe has been ended. (error 109)", BrokenPipe); }

// Waits until `ready` holds; false when the deadline passed or its token fired first.
template <class Ready>
bool WaitUntil(std::unique_lock<std::mutex>& lock, const Core::Deadline& deadline, Ready ready) {
    Transport& t = Shared();
    if (deadline.At()) return t.Changed.wait_until(lock, deadline.Token(), *deadline.At(), ready);
    return t.Changed.wait(lock, deadline.Token(), ready);
}

PipeIo ReadFrom(std::deque<char>& queue, const bool& writerOpen, std::span<char> buffer,
                const Core::Deadline& deadline) {
    std::unique_lock lock(Shared().Mutex);
    if (deadline.Over()) return {0, Ended(deadline)};
    if (!WaitUntil(lock, deadline, [&] { return !queue.empty() || !writerOpen; })) return {0, Ended(deadline)};
    std::size_t n = std::min(buffer.size(), queue.size());
    std::copy_n(queue.begin(), n, buffer.begin());
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
    return {n, std::nullopt};
}

PipeIo WriteTo(std::deque<char>& queue, const bool& readerOpen, std::span<const char> bytes,
               const Core::Deadline& deadline) {
    std::lock_guard lock(Shared().Mutex);
    if (deadline.Over()) return {0, Ended(deadline)};
    if (!readerOpen) return {0, Broken()};
    queue.insert(queue.end(), bytes.begin(), bytes.end());
    Shared().Changed.notify_all();
    return {bytes.size(), std::nullopt};
}

class SimulatedServerEnd final : public PipeServerEnd {
public:
    explicit SimulatedServerEnd(std::shared_ptr<Instance> instance) : instance_(std::move(instance)) {}
    ~SimulatedServerEnd() override {
        Transport& t = Shared();
        std::lock_guard lock(t.Mutex);
        if (instance_->Link) instance_->Link->ServerOpen = false;
        std::erase(t.Instances, instance_);
        t.Changed.notify_all();
    }

    PipeIo Read(std::span<char> buffer, const Core::Deadline& deadline) override {
        if (!Connected()) return {0, Broken()};
        return ReadFrom(instance_->Link->ToServer, instance_->Link->ClientOpen, buffer, deadline);
    }
    PipeIo Write(std::span<const char> bytes, const Core::Deadline& deadline) override {
        if (!Connected()) return {0, Broken()};
        return WriteTo(instance_->Link->ToClient, instance_->Link->ClientOpen, bytes, deadline);
    }
    PipeStatus Flush(const Core::Deadline&) override { return std::nullopt; }

    PipeStatus WaitForClient(const Core::Deadline& deadline) override {
        PipeServerEnd* self = this;
        return Pipe::WaitForClients(std::span<PipeServerEnd* const>(&self, 1), deadline).Error;
    }

    PipeStatus Drain(const Core::Deadline& deadline) override {
        if (!Connected()) return Broken();
        std::unique_lock lock(Shared().Mutex);
        Connection& link = *instance_->Link;
        if (!WaitUntil(lock, deadline, [&] {
                link.ToServer.clear();
                return !link.ClientOpen;
            })) {
            return Ended(deadline);
        }
        return std::nullopt;
    }

    std::uint32_t ClientProcessId() override {
        std::lock_guard lock(Shared().Mutex);
        return instance_->Link ? instance_->Link->ClientProcessId : 0;
    }

    // Under the transport's lock.
    const std::shared_ptr<Connection>& Link() const { return instance_->Link; }

private:
    bool Connected() {
        std::lock_guard lock(Shared().Mutex);
        return instance_->Link != nullptr;
    }

    std::shared_ptr<Instance> instance_;
};

class SimulatedClientEnd final : public PipeClientEnd {
public:
    explicit SimulatedClientEnd(std::shared_ptr<Connection> link) : link_(std::move(link)) {}
    ~SimulatedClientEnd() override {
        std::lock_guard lock(Shared().Mutex);
        link_->ClientOpen = false;
        Shared().Changed.notify_all();
    }

    PipeIo Read(std::span<char> buffer, const Core::Deadline& deadline) override {
        return ReadFrom(link_->ToClient, link_->ServerOpen, buffer, deadline);
    }
    PipeIo Write(std::span<const char> bytes, const Core::Deadline& deadline) override {
        return WriteTo(link_->ToServer, link_->ServerOpen, bytes, deadline);
    }
    PipeStatus Flush(const Core::Deadline&) override { return std::nullopt; }

    std::optional<std::uint32_t> ServerProcessId() override {
        std::lock_guard lock(Shared().Mutex);
        return link_->ServerProcessId;
    }

private:
    std::shared_ptr<Connection> link_;
};

}  // namespace

namespace Pipe {

PipeServerResult CreateServer(bool first) {
    Transport& t = Shared();
    std::lock_guard lock(t.Mutex);
    if (first && (t.HeldElsewhere || !t.Instances.empty())) {
        return {nullptr, PipeError(PipeErrorKind::Io, "Could not create the pipe (error 5)", 5)};
    }
    auto instance = std::make_shared<Instance>();
    t.Instances.push_back(instance);
    t.Changed.notify_all();
    return {std::make_unique<SimulatedServerEnd>(std::move(instance)), std::nullopt};
}

PipeArrival WaitForClients(std::span<PipeServerEnd* const> ends, const Core::Deadline& deadline) {
    if (ends.empty() || ends.size() > MostWaitingEnds)
        return {0, PipeError(PipeErrorKind::InvalidOperation, "No server ends to wait on, or too many")};
    std::vector<SimulatedServerEnd*> own;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        auto* end = dynamic_cast<SimulatedServerEnd*>(ends[i]);
        if (!end) return {i, PipeError(PipeErrorKind::InvalidOperation, "Not a server end of this pipe")};
        own.push_back(end);
    }
    std::unique_lock lock(Shared().Mutex);
    std::size_t index = 0;
    bool arrived = WaitUntil(lock, deadline, [&] {
        for (index = 0; index < own.size(); ++index)
            if (own[index]->Link()) return true;
        return false;
    });
    if (!arrived) return {0, Ended(deadline)};
    // A client that opened and closed again before the wait ended.
    const Connection& link = *own[index]->Link();
    if (!link.ClientOpen && link.ToServer.empty()) {
        return {index, PipeError(PipeErrorKind::Io, "No process is on the other end of the pipe. (error 232)",
                                 NoProcessOnOtherEnd)};
    }
    return {index, std::nullopt};
}

PipeClientResult Connect(const Core::Deadline& deadline) {
    Transport& t = Shared();
    std::unique_lock lock(t.Mutex);
    std::shared_ptr<Instance> free;
    // Absent or busy: wait for a free instance, as the real client tries again.
    bool found = WaitUntil(lock, deadline, [&] {
        if (t.Refused) return true;
        auto it = std::find_if(t.Instances.begin(), t.Instances.end(), [](auto& i) { return !i->Link; });
        if (it != t.Instances.end()) free = *it;
        return free != nullptr;
    });
    if (!found) return {nullptr, Ended(deadline)};
    if (t.Refused) return {nullptr, PipeError(PipeErrorKind::AccessDenied, "Access is denied. (error 5)", 5)};
    auto link = std::make_shared<Connection>();
    link->ClientProcessId = t.ClientProcessId;
    link->ServerProcessId = t.ServerProcessId;
    free->Link = link;
    t.Changed.notify_all();
    return {std::make_unique<SimulatedClientEnd>(std::move(link)), std::nullopt};
}

}  // namespace Pipe

namespace Simulated::SimulatedPipe {

void Reset() {
    Transport& t = Shared();
    std::lock_guard lock(t.Mutex);
    t.HeldElsewhere = false;
    t.Refused = false;
    t.ServerProcessId.reset();
    t.ClientProcessId = 0;
    t.Changed.notify_all();
}

void SetHeldElsewhere(bool held) {
    std::lock_guard lock(Shared().Mutex);
    Shared().HeldElsewhere = held;
}

void SetRefused(bool refused) {
    std::lock_guard lock(Shared().Mutex);
    Shared().Refused = refused;
    Shared().Changed.notify_all();
}

void SetServerProcessId(std::optional<std::uint32_t> id) {
    std::lock_guard lock(Shared().Mutex);
    Shared().ServerProcessId = id;
}

void SetClientProcessId(std::uint32_t id) {
    std::lock_guard lock(Shared().Mutex);
    Shared().ClientProcessId = id;
}

std::size_t Instances() {
    std::lock_guard lock(Shared().Mutex);
    return Shared().Instances.size();
}

}  // namespace Simulated::SimulatedPipe

}  // namespace Veridane::Platform
