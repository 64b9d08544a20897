// The listener's port on the simulated pipe, as the system's completion port behaves: an
// operation that can finish at once does so with no packet (a read that finds bytes, a write
// that fits the client's buffer, a connect to a client already there); one that cannot completes
// later, when the client's change allows it, with a packet in the port's queue. As on the
// system, a disconnect throws away what the client has not read, a client that came and went
// before the connect is not served, a cancelled write takes back what was not read of it, and
// posts and disconnects can fail (when a test asks them to). A test may also have the packets that
// tell of a client's letting go kept back, to find what the listener does before it knows.
#include "platform/PipePort.h"

#include <algorithm>
#include <deque>

#include "platform/simulated/PipeTransport.h"

namespace Veridane::Platform {

namespace {

using Simulated::PipeConnection;
using Simulated::PipeInstance;
using Simulated::PipeTransport;
using Kind = PipeOutcome::Kind;

PipeTransport& Shared() { return PipeTransport::Shared(); }

int Index(PipeSlot slot) { return slot == PipeSlot::Read ? 0 : 1; }

// Under the transport's lock: whether this call is one of the failures a test asked for.
bool Failing(std::size_t& failures) {
    if (failures == 0) return false;
    --failures;
    return true;
}

class QueuePort;

class QueueEnd final : public PortEnd, public Simulated::InstanceWatch {
public:
    QueueEnd(QueuePort& port, std::shared_ptr<PipeInstance> instance, void* key)
        : port_(port), instance_(std::move(instance)), key_(key) {
        instance_->Watch = this;
    }
    ~QueueEnd() override {
        std::lock_guard lock(Shared().Mutex);
        Simulated::CloseInstance(instance_);
    }

    PipeStarted Connect() override {
        std::lock_guard lock(Shared().Mutex);
        if (const auto& link = instance_->Link) {
            // A client that came and went before the connect is not served, whatever it wrote:
            // the system's connect fails with "the pipe is being closed".
            if (!link->ClientOpen) return PipeOutcome{Kind::Closed, 0};
            return PipeOutcome{};
        }
        Simulated::OpenInstance(*instance_);
        return Pending(PipeSlot::Read, {Op::Connecting, {}, 0});
    }

    PipeStarted Read(std::span<char> buffer) override {
        std::lock_guard lock(Shared().Mutex);
        if (PipeStarted now = TryRead(buffer)) return now;
        return Pending(PipeSlot::Read, {Op::Reading, buffer, 0});
    }

    PipeStarted Write(std::span<const char> bytes) override {
        std::lock_guard lock(Shared().Mutex);
        PipeConnection* link = instance_->Link.get();
        if (!link || !link->ClientOpen) return PipeOutcome{Kind::Closed, 0};
        link->ToClient.insert(link->ToClient.end(), bytes.begin(), bytes.end());
        Simulated::Notify(*link);
        if (link->ToClient.size() <= PipeTransport::BufferSize) return PipeOutcome{Kind::Done, bytes.size()};
        return Pending(PipeSlot::Write, {Op::Writing, {}, bytes.size()});
    }

    void Cancel(PipeSlot slot) override;
    bool Post(PipeSlot slot) override;

    bool Disconnect() override {
        std::lock_guard lock(Shared().Mutex);
        if (Failing(Shared().DisconnectFailures)) return false;
        Simulated::Disconnect(*instance_);
        return true;
    }

    bool Finished(PipeSlot slot) override {
        std::lock_guard lock(Shared().Mutex);
        return ops_[Index(slot)].Is == Op::None;
    }

    std::size_t Waiting() override {
        std::lock_guard lock(Shared().Mutex);
        return instance_->Link ? instance_->Link->ToServer.size() : 0;
    }

    std::uint32_t ClientProcessId() override {
        std::lock_guard lock(Shared().Mutex);
        return instance_->Link ? instance_->Link->ClientProcessId : 0;
    }

    bool ClientGone() override {
        std::lock_guard lock(Shared().Mutex);
        const auto& link = instance_->Link;
        return !link || (!link->ClientOpen && link->ToServer.empty());
    }

    // Under the transport's lock.
    void Changed() override {
        Op& reading = ops_[Index(PipeSlot::Read)];
        if (reading.Is == Op::Connecting && instance_->Link) Complete(PipeSlot::Read, {});
        if (reading.Is == Op::Reading)
            if (PipeStarted now = TryRead(reading.Buffer)) Complete(PipeSlot::Read, *now);
        Op& writing = ops_[Index(PipeSlot::Write)];
        if (writing.Is == Op::Writing) {
            PipeConnection* link = instance_->Link.get();
            if (!link || !link->ClientOpen) Complete(PipeSlot::Write, {Kind::Closed, 0});
            else if (link->ToClient.size() <= PipeTransport::BufferSize)
                Complete(PipeSlot::Write, {Kind::Done, writing.Bytes});
        }
    }

private:
    struct Op {
        enum { None, Connecting, Reading, Writing } Is = None;
        std::span<char> Buffer;
        std::size_t Bytes = 0;
    };

    // Under the transport's lock: the outcome of a read that need not wait.
    PipeStarted TryRead(std::span<char> buffer) {
        PipeConnection* link = instance_->Link.get();
        if (!link) return PipeOutcome{Kind::Failed, 0};
        if (!link->ToServer.empty()) {
            std::size_t n = std::min(buffer.size(), link->ToServer.size());
            std::copy_n(link->ToServer.begin(), n, buffer.begin());
            link->ToServer.erase(link->ToServer.begin(), link->ToServer.begin() + static_cast<std::ptrdiff_t>(n));
            return PipeOutcome{Kind::Done, n};
        }
        if (!link->ClientOpen) return PipeOutcome{Kind::Closed, 0};
        return std::nullopt;
    }

    PipeStarted Pending(PipeSlot slot, Op op) {
        ops_[Index(slot)] = op;
        return std::nullopt;
    }

    void Complete(PipeSlot slot, PipeOutcome outcome);

    QueuePort& port_;
    std::shared_ptr<PipeInstance> instance_;
    void* key_;
    Op ops_[2];
};

class QueuePort final : public PipePort {
public:
    std::unique_ptr<PortEnd> Create(bool first, void* key, PipeStatus& error) override {
        std::lock_guard lock(Shared().Mutex);
        Simulated::PipeCreated created = Simulated::CreateInstance(first);
        if (!created.Instance) {
            error = std::move(created.Error);
            return nullptr;
        }
        return std::make_unique<QueueEnd>(*this, std::move(created.Instance), key);
    }

    void Wake() override {
        std::lock_guard lock(Shared().Mutex);
        woken_ = true;
        Shared().Changed.notify_all();
    }

    PortPacket Wait(std::optional<std::chrono::milliseconds> timeout) override {
        std::unique_lock lock(Shared().Mutex);
        auto next = [&] {
            return std::find_if(packets_.begin(), packets_.end(),
                                [](const Queued& queued) { return !queued.Notice || !Shared().NoticesHeld; });
        };
        auto ready = [&] { return woken_ || next() != packets_.end(); };
        if (timeout) Shared().Changed.wait_for(lock, *timeout, ready);
        else Shared().Changed.wait(lock, ready);
        auto found = next();
        if (found == packets_.end()) {
            woken_ = false;
            return {};
        }
        PortPacket packet = found->Packet;
        packets_.erase(found);
        return packet;
    }

    // Under the transport's lock. `notice`: it tells that the client let go.
    void Queue(PortPacket packet, bool notice = false) {
        packets_.push_back({packet, notice});
        Shared().Changed.notify_all();
    }
    // Under the transport's lock: the end's packet for the slot is kept back no more.
    void LetThrough(void* key, PipeSlot slot) {
        for (Queued& queued : packets_)
            if (queued.Packet.Key == key && queued.Packet.Slot == slot) queued.Notice = false;
        Shared().Changed.notify_all();
    }

private:
    struct Queued {
        PortPacket Packet;
        bool Notice = false;  // kept back while the transport holds such notices
    };

    std::deque<Queued> packets_;
    bool woken_ = false;
};

bool QueueEnd::Post(PipeSlot slot) {
    std::lock_guard lock(Shared().Mutex);
    if (Failing(Shared().PostFailures)) return false;
    port_.Queue({key_, slot, {}});
    return true;
}

void QueueEnd::Cancel(PipeSlot slot) {
    std::lock_guard lock(Shared().Mutex);
    Op& op = ops_[Index(slot)];
    if (op.Is == Op::None) {
        // Over already, its packet kept back: the listener waits for it now.
        port_.LetThrough(key_, slot);
        return;
    }
    std::size_t done = 0;
    if (op.Is == Op::Writing) {
        // What the client has not read of a cancelled write never reaches it.
        PipeConnection* link = instance_->Link.get();
        std::size_t unread = link ? std::min(op.Bytes, link->ToClient.size()) : op.Bytes;
        if (link) link->ToClient.resize(link->ToClient.size() - unread);
        done = op.Bytes - unread;
    }
    Complete(slot, {Kind::Failed, done});
}

void QueueEnd::Complete(PipeSlot slot, PipeOutcome outcome) {
    ops_[Index(slot)] = Op{};
    // Only the client's closing ends an operation as closed.
    port_.Queue({key_, slot, outcome}, outcome.Result == Kind::Closed);
}

}  // namespace

std::unique_ptr<PipePort> PipePort::Open() { return std::make_unique<QueuePort>(); }

}  // namespace Veridane::Platform
