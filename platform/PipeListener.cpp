#include "platform/PipeListener.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "os/SlimLock.h"
#include "platform/PipeLineBuffer.h"
#include "platform/PipePort.h"

namespace Veridane::Platform {

namespace {

using Clock = std::chrono::steady_clock;
using Hold = std::lock_guard<Os::SlimLock>;
using Kind = PipeOutcome::Kind;

// Operations of one connection that finish at once, taken in a row for one packet; then its
// next step waits for its turn in the port behind every other connection's. As many as the
// longest line takes to read: a line that is all there is read in one turn, rather than held
// half read while the others take theirs.
constexpr int StepsPerTurn = static_cast<int>(Pipe::LineLimit / Pipe::ReadChunk);
// What a client may send after its line while its command runs: as much as the pipe's own
// buffer would hold unread. More ends the connection.
constexpr std::size_t AfterLineLimit = 65'536;
// Threads that take packets, each of its own port and for ends of its own: every step of a
// connection is a call to the system (under Wine a round trip to its server), which one thread
// makes one after another, while the next client's step could go on beside it.
constexpr std::size_t Shards = 2;

enum class Stage {
    Listening,  // waits for a client
    Reading,    // the request line comes in
    Handed,     // the request is held; a read watches for the client's letting go
    Replying,   // the reply is being written; the read still watches
    Draining,   // the reply is out: the client's letting go, or more than it sent before, ends it
    Finishing,  // over: what is under way is cancelled, then the end waits for the next client
};

struct Slot {
    bool Busy = false;                  // an operation or a posted packet is under way
    std::optional<PipeOutcome> Posted;  // what a posted packet stands for
};

struct Connection;

// What a held request and its connection share, under the listener's lock. Once the exchange is
// over the request touches the connection no more: it may wait for its next client already.
struct Ticket {
    Connection* Exchange;
    std::optional<std::uint32_t> ClientProcess;
};

struct Connection {
    std::unique_ptr<PortEnd> End;
    Stage At = Stage::Listening;
    Slot Reads;
    Slot Writes;
    Clock::time_point Limit = Clock::time_point::max();  // set at the connect
    PipeLineBuffer Line;
    std::array<char, Pipe::ReadChunk> Buffer{};
    // What the line was last counted as holding, in the shard's total.
    std::size_t Counted = 0;
    std::size_t AfterLine = 0;
    std::string Reply;
    std::size_t Written = 0;
    // Once the reply is out: the read under way had finished before it, so what it brings was
    // sent before the reply, and so were this many bytes that no read had taken yet.
    bool ReadBeforeReply = false;
    std::size_t SentBeforeReply = 0;
    std::shared_ptr<Ticket> Held;

    Slot& SlotOf(PipeSlot slot) { return slot == PipeSlot::Read ? Reads : Writes; }
    bool Idle() const { return !Reads.Busy && !Writes.Busy; }
};

// An outcome that is there at once, for the connection's next step.
struct Completion {
    PipeSlot Slot;
    PipeOutcome Outcome;
};
using Next = std::optional<Completion>;

class Shard;

class HeldRequest final : public PipeRequest {
public:
    HeldRequest(Shard& listener, std::shared_ptr<Ticket> ticket, std::string line)
        : listener_(listener), ticket_(std::move(ticket)), line_(std::move(line)) {}
    ~HeldRequest() override;
    std::string TakeLine() override { return std::move(line_); }
    std::uint32_t ClientProcessId() override;
    bool Ended() const override;
    bool ClientGone() override;
    void Reply(std::string_view text) override;

private:
    Shard& listener_;
    std::shared_ptr<Ticket> ticket_;
    std::string line_;
    bool replied_ = false;
};

// Which shard made the first instance of the name: until then the others make none, so that a
// name another process holds is refused before any end serves it.
struct FirstInstance {
    std::atomic<bool> Made = false;
    std::function<void()> Told;  // wakes the shards that wait for it
};

// One thread takes the port's packets and moves each connection on under the lock; whoever
// holds a request writes its reply directly, and the completions come to the port.
class Shard {
public:
    // `leads`: this shard makes the first instance; the others wait for it.
    Shard(const PipeListening& settings, std::stop_token stop, const PipeHandlers& handlers, FirstInstance& first,
          bool leads);
    ~Shard();
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;
    void Start();
    // Once the stop is asked for: waits for the thread, which ends once every end is closed.
    void Join();
    void Wake() { port_->Wake(); }

    // For a held request, on any thread.
    std::uint32_t ClientProcessId(Ticket& ticket);
    bool Ended(Ticket& ticket);
    bool ClientGone(Ticket& ticket);
    void Reply(Ticket& ticket, std::string_view text);
    void Drop(Ticket& ticket);

private:
    enum class Thread { Listener, Other };

    void Run();
    // The members below are the caller's under lock_.
    void Refill(Clock::time_point now, std::vector<PipeError>& failures);
    Next Listen(Connection& connection);
    void EndOverdue(Clock::time_point now);
    std::optional<std::chrono::milliseconds> WaitTime(Clock::time_point now) const;
    // Takes the outcome and those that follow at once, StepsPerTurn at most; a further one waits
    // for its turn in the port.
    void Drive(Connection& connection, Completion completion, Thread on);
    Next OnRead(Connection& connection, PipeOutcome outcome, Thread on);
    Next OnWrite(Connection& connection, PipeOutcome outcome, Thread on);
    Next Start(Connection& connection, PipeSlot slot, PipeStarted started);
    Next Receive(Connection& connection);
    Next Send(Connection& connection);
    void Hand(Connection& connection, std::string line);
    // The exchange is over: the request hears so, and what is under way is cancelled.
    Next Over(Connection& connection, Thread on);
    // Once nothing is under way: the end waits for the next client, or is closed.
    Next Recycle(Connection& connection, Thread on);
    bool Resume(Connection& connection, PipeSlot slot, PipeOutcome outcome);
    // Bytes the client sent after its line, before its reply was out: within AfterLineLimit they
    // are read past.
    Next ReadPast(Connection& connection, std::size_t bytes, Thread on);
    // Brings the shard's total up to date with what the connection's line holds now.
    void Recount(Connection& connection) {
        held_ = held_ - connection.Counted + connection.Line.Holds();
        connection.Counted = connection.Line.Holds();
    }
    // While the lines hold more than the budget, the connection whose line holds the most is
    // ended, as one whose line is too long is. True when that is `reading`, whose caller ends it.
    bool Trim(Connection& reading);
    void Close(Connection& connection) {
        if (connection.At == Stage::Listening) --listening_;
        held_ -= connection.Counted;
        connections_.erase(&connection);
    }
    bool Stopping() const { return stop_.Token().stop_requested(); }
    // New ends are made only once this few are left, up to settings_.Listening: until then an
    // exchange's end, made ready for the next client, tops them up without a new instance.
    std::size_t RefillBelow() const { return std::max<std::size_t>(1, settings_.Listening / 2); }

    const PipeListening settings_;
    Base::LinkedStop stop_;
    const PipeHandlers& handlers_;
    FirstInstance& first_;
    const bool leads_;
    std::unique_ptr<PipePort> port_;

    Os::SlimLock lock_;
    std::unordered_map<Connection*, std::unique_ptr<Connection>> connections_;
    std::size_t listening_ = 0;
    // What the lines being read hold, and the most they may.
    std::size_t held_ = 0;
    const std::size_t budget_ = settings_.LineBudget;
    Clock::time_point retry_{};
    // No connection's limit passes before this.
    Clock::time_point nextCheck_ = Clock::time_point::max();
    // Requests whose line came in, handed on by the listener's thread once it has let go of the
    // lock: whoever takes one may reply at once.
    std::vector<std::unique_ptr<PipeRequest>> handed_;

    std::stop_callback<std::function<void()>> onStop_;
    std::thread thread_;
};

// The shards of the pipe: clients take whichever end waits for them, and so spread over them.
class ShardedListener final : public PipeListener {
public:
    ShardedListener(const PipeListening& settings, std::stop_token stop, PipeHandlers handlers)
        : stop_({std::move(stop)}), handlers_(std::move(handlers)) {
        first_.Told = [this] {
            for (auto& shard : shards_) shard->Wake();
        };
        PipeListening share = settings;
        share.Listening = std::max<std::size_t>(1, settings.Listening / Shards);
        share.LineBudget = settings.LineBudget / Shards;
        for (std::size_t i = 0; i < Shards; ++i)
            shards_.push_back(std::make_unique<Shard>(share, stop_.Token(), handlers_, first_, i == 0));
        // Started once all are there, which the first instance's news reaches.
        for (auto& shard : shards_) shard->Start();
    }
    ~ShardedListener() override {
        Stop();
        shards_.clear();
    }
    void Stop() override {
        stop_.Stop();
        for (auto& shard : shards_) shard->Join();
    }

private:
    Base::LinkedStop stop_;
    const PipeHandlers handlers_;
    FirstInstance first_;
    std::vector<std::unique_ptr<Shard>> shards_;
};

HeldRequest::~HeldRequest() {
    if (!replied_) listener_.Drop(*ticket_);
}

std::uint32_t HeldRequest::ClientProcessId() { return listener_.ClientProcessId(*ticket_); }

bool HeldRequest::Ended() const { return listener_.Ended(*ticket_); }

bool HeldRequest::ClientGone() { return listener_.ClientGone(*ticket_); }

void HeldRequest::Reply(std::string_view text) {
    if (replied_) return;
    replied_ = true;
    listener_.Reply(*ticket_, text);
}

Shard::Shard(const PipeListening& settings, std::stop_token stop, const PipeHandlers& handlers, FirstInstance& first,
             bool leads)
    : settings_(settings),
      stop_({std::move(stop)}),
      handlers_(handlers),
      first_(first),
      leads_(leads),
      port_(PipePort::Open()),
      onStop_(stop_.Token(), [this] { port_->Wake(); }) {}

Shard::~Shard() {
    stop_.Stop();
    Join();
    Hold hold(lock_);
    connections_.clear();
}

void Shard::Start() { thread_ = std::thread([this] { Run(); }); }

void Shard::Join() {
    if (thread_.joinable()) thread_.join();
}

void Shard::Run() {
    std::vector<PipeError> failures;
    std::vector<std::unique_ptr<PipeRequest>> handed;
    auto handOn = [&] {
        for (const PipeError& failure : failures) handlers_.CreateFailed(failure);
        failures.clear();
        for (auto& request : handed) handlers_.Request(std::move(request));
        handed.clear();
    };
    for (;;) {
        std::optional<std::chrono::milliseconds> wait;
        {
            Hold hold(lock_);
            Clock::time_point now = Clock::now();
            if (Stopping()) {
                // Each end whose operations are over is closed now, the rest as their packets come.
                std::vector<Connection*> open;
                for (auto& [address, connection] : connections_)
                    if (connection->At != Stage::Finishing) open.push_back(address);
                for (Connection* connection : open) (void)Over(*connection, Thread::Listener);
                if (connections_.empty()) return;
            } else {
                Refill(now, failures);
                EndOverdue(now);
                wait = WaitTime(now);
            }
            handed.swap(handed_);
        }
        handOn();

        PortPacket packet = port_->Wait(wait);
        if (!packet.Key) continue;
        {
            Hold hold(lock_);
            auto& connection = *static_cast<Connection*>(packet.Key);
            Slot& slot = connection.SlotOf(packet.Slot);
            slot.Busy = false;
            PipeOutcome outcome = slot.Posted ? *std::exchange(slot.Posted, std::nullopt) : packet.Outcome;
            Drive(connection, {packet.Slot, outcome}, Thread::Listener);
            handed.swap(handed_);
        }
        handOn();
    }
}

void Shard::Refill(Clock::time_point now, std::vector<PipeError>& failures) {
    if (now < retry_ || listening_ >= RefillBelow()) return;
    bool first = !first_.Made;
    if (first && !leads_) return;
    // One try per missing end in a pass; an end a client took as it was made is made again in the
    // next pass.
    for (std::size_t missing = settings_.Listening - std::min(listening_, settings_.Listening); missing > 0; --missing) {
        auto owned = std::make_unique<Connection>();
        Connection& connection = *owned;
        PipeStatus error;
        connection.End = port_->Create(first, &connection, error);
        if (!connection.End) {
            retry_ = now + settings_.CreateRetry;
            failures.push_back(std::move(*error));
            return;
        }
        if (std::exchange(first, false)) {
            first_.Made = true;
            first_.Told();
        }
        connections_.emplace(&connection, std::move(owned));
        if (Next next = Listen(connection)) Drive(connection, *next, Thread::Listener);
    }
}

Next Shard::Listen(Connection& connection) {
    connection.At = Stage::Listening;
    ++listening_;
    return Start(connection, PipeSlot::Read, connection.End->Connect());
}

void Shard::EndOverdue(Clock::time_point now) {
    if (now < nextCheck_) return;
    nextCheck_ = Clock::time_point::max();
    std::vector<Connection*> overdue;
    for (auto& [address, connection] : connections_) {
        if (connection->At == Stage::Listening || connection->At == Stage::Finishing) continue;
        if (connection->Limit > now) {
            nextCheck_ = std::min(nextCheck_, connection->Limit);
            continue;
        }
        overdue.push_back(address);
    }
    // Ended apart from the look: an end that waits for its next client at once changes the map.
    for (Connection* connection : overdue)
        if (Next next = Over(*connection, Thread::Listener)) Drive(*connection, *next, Thread::Listener);
}

std::optional<std::chrono::milliseconds> Shard::WaitTime(Clock::time_point now) const {
    Clock::time_point wake = nextCheck_;
    // Ends that clients took at once, as they were made, are made again without a wait; a shard
    // that waits for the first instance is told of it.
    if (listening_ < RefillBelow() && (leads_ || first_.Made)) wake = std::min(wake, std::max(retry_, now));
    if (wake == Clock::time_point::max()) return std::nullopt;
    return std::chrono::ceil<std::chrono::milliseconds>(wake - now);
}

void Shard::Drive(Connection& connection, Completion completion, Thread on) {
    for (int step = 1;; ++step) {
        Next next = completion.Slot == PipeSlot::Read ? OnRead(connection, completion.Outcome, on)
                                                      : OnWrite(connection, completion.Outcome, on);
        if (!next) return;
        if (step == StepsPerTurn) {
            // With no packet to be had the exchange ends rather than take more than its turn; its
            // end waits for the next client through a packet of its own, or goes.
            if (!Resume(connection, next->Slot, next->Outcome)) (void)Over(connection, Thread::Other);
            return;
        }
        completion = *next;
    }
}

bool Shard::Resume(Connection& connection, PipeSlot slot, PipeOutcome outcome) {
    Slot& resumed = connection.SlotOf(slot);
    resumed.Posted = outcome;
    resumed.Busy = true;
    if (connection.End->Post(slot)) return true;
    resumed.Posted.reset();
    resumed.Busy = false;
    return false;
}

Next Shard::OnRead(Connection& connection, PipeOutcome outcome, Thread on) {
    bool data = outcome.Result == Kind::Done && outcome.Bytes > 0;
    switch (connection.At) {
    case Stage::Listening:
        --listening_;
        if (outcome.Result != Kind::Done || Stopping()) {
            // A client that came and went.
            connection.At = Stage::Finishing;
            return Recycle(connection, on);
        }
        connection.At = Stage::Reading;
        connection.Limit = Clock::now() + settings_.Limit;
        nextCheck_ = std::min(nextCheck_, connection.Limit);
        return Receive(connection);
    case Stage::Reading: {
        if (data) {
            PipeLineBuffer::State state = connection.Line.Add(std::string_view(connection.Buffer.data(), outcome.Bytes));
            Recount(connection);
            switch (state) {
            case PipeLineBuffer::State::Reading:
                if (held_ > budget_ && Trim(connection)) return Over(connection, on);
                return Receive(connection);
            case PipeLineBuffer::State::Over:
                return Over(connection, on);
            case PipeLineBuffer::State::Complete:
                Hand(connection, *connection.Line.Take());
                Recount(connection);
                // Watches for the client's letting go while the request is held.
                return Receive(connection);
            }
        }
        if (outcome.Result == Kind::Failed) return Over(connection, on);
        // The client let go after what it sent: its line is handed on, its exchange is over.
        std::optional<std::string> line = connection.Line.Take();
        if (line) Hand(connection, std::move(*line));
        return Over(connection, on);
    }
    case Stage::Handed:
    case Stage::Replying:
        if (!data) return Over(connection, on);
        return ReadPast(connection, outcome.Bytes, on);
    case Stage::Draining:
        // Letting go of the client throws away what it has not read: only its own letting go ends
        // the exchange, or bytes it sent after the reply was out, which are not this exchange's.
        if (data && std::exchange(connection.ReadBeforeReply, false)) return ReadPast(connection, outcome.Bytes, on);
        if (data && outcome.Bytes <= connection.SentBeforeReply) {
            connection.SentBeforeReply -= outcome.Bytes;
            return ReadPast(connection, outcome.Bytes, on);
        }
        return Over(connection, on);
    case Stage::Finishing:
        return Recycle(connection, on);
    }
    return std::nullopt;
}

Next Shard::OnWrite(Connection& connection, PipeOutcome outcome, Thread on) {
    if (connection.At == Stage::Finishing) return Recycle(connection, on);
    if (outcome.Result != Kind::Done) return Over(connection, on);
    connection.Written += outcome.Bytes;
    if (connection.Written < connection.Reply.size()) return Send(connection);
    connection.Reply = std::string();
    connection.At = Stage::Draining;
    // The read that watched since the line is still under way. When it has finished already, what
    // it took came before the reply, and so did whatever waits behind it: a question of the system
    // only then, when the client sent more after its line.
    if (connection.Reads.Busy && (connection.Reads.Posted || connection.End->Finished(PipeSlot::Read))) {
        connection.ReadBeforeReply = true;
        connection.SentBeforeReply = connection.End->Waiting();
    }
    return std::nullopt;
}

Next Shard::ReadPast(Connection& connection, std::size_t bytes, Thread on) {
    connection.AfterLine += bytes;
    if (connection.AfterLine > AfterLineLimit) return Over(connection, on);
    return Receive(connection);
}

bool Shard::Trim(Connection& reading) {
    while (held_ > budget_) {
        Connection* most = nullptr;
        for (auto& [address, connection] : connections_)
            if (connection->Counted > (most ? most->Counted : 0)) most = address;
        if (!most || most == &reading) return most != nullptr;
        // Made ready for the next client in its turn, through a packet of its own.
        (void)Over(*most, Thread::Other);
    }
    return false;
}

Next Shard::Start(Connection& connection, PipeSlot slot, PipeStarted started) {
    if (started) return Completion{slot, *started};
    connection.SlotOf(slot).Busy = true;
    return std::nullopt;
}

Next Shard::Receive(Connection& connection) {
    return Start(connection, PipeSlot::Read, connection.End->Read(connection.Buffer));
}

Next Shard::Send(Connection& connection) {
    std::span<const char> rest(connection.Reply.data() + connection.Written, connection.Reply.size() - connection.Written);
    return Start(connection, PipeSlot::Write, connection.End->Write(rest));
}

void Shard::Hand(Connection& connection, std::string line) {
    // The request holds the one copy of its line.
    connection.Held = std::make_shared<Ticket>(Ticket{&connection, std::nullopt});
    connection.At = Stage::Handed;
    handed_.push_back(std::make_unique<HeldRequest>(*this, connection.Held, std::move(line)));
}

Next Shard::Over(Connection& connection, Thread on) {
    if (connection.At == Stage::Finishing) return Recycle(connection, on);
    if (connection.At == Stage::Listening) --listening_;
    connection.At = Stage::Finishing;
    if (connection.Held) {
        connection.Held->Exchange = nullptr;
        connection.Held.reset();
    }
    // Nothing of the line is needed any more.
    connection.Line.Clear();
    Recount(connection);
    if (connection.Reads.Busy && !connection.Reads.Posted) connection.End->Cancel(PipeSlot::Read);
    if (connection.Writes.Busy && !connection.Writes.Posted) connection.End->Cancel(PipeSlot::Write);
    return Recycle(connection, on);
}

Next Shard::Recycle(Connection& connection, Thread on) {
    if (!connection.Idle()) return std::nullopt;
    if (on == Thread::Other) {
        // Made ready for the next client by the listener's thread, which hands its request on.
        if (Resume(connection, PipeSlot::Read, {Kind::Failed, 0})) return std::nullopt;
        Close(connection);
        return std::nullopt;
    }
    if (Stopping() || listening_ >= settings_.Listening || !connection.End->Disconnect()) {
        Close(connection);
        return std::nullopt;
    }
    // The same end waits for the next client: no new instance, no new binding to the port.
    connection.Limit = Clock::time_point::max();
    connection.AfterLine = 0;
    connection.Reply = std::string();
    connection.Written = 0;
    connection.ReadBeforeReply = false;
    connection.SentBeforeReply = 0;
    return Listen(connection);
}

std::uint32_t Shard::ClientProcessId(Ticket& ticket) {
    // Under the lock: once the exchange is over its end may serve another client.
    Hold hold(lock_);
    if (!ticket.ClientProcess) {
        if (!ticket.Exchange) return 0;
        ticket.ClientProcess = ticket.Exchange->End->ClientProcessId();
    }
    return *ticket.ClientProcess;
}

bool Shard::Ended(Ticket& ticket) {
    Hold hold(lock_);
    return ticket.Exchange == nullptr;
}

bool Shard::ClientGone(Ticket& ticket) {
    Hold hold(lock_);
    return !ticket.Exchange || ticket.Exchange->End->ClientGone();
}

void Shard::Reply(Ticket& ticket, std::string_view text) {
    Hold hold(lock_);
    Connection* connection = ticket.Exchange;
    if (!connection) return;
    if (Stopping() || Clock::now() >= connection->Limit) {
        (void)Over(*connection, Thread::Other);
        return;
    }
    connection->Reply.reserve(text.size() + 1);
    connection->Reply.append(text);
    connection->Reply.push_back('\n');
    connection->At = Stage::Replying;
    if (Next next = Send(*connection)) Drive(*connection, *next, Thread::Other);
}

void Shard::Drop(Ticket& ticket) {
    Hold hold(lock_);
    if (Connection* connection = ticket.Exchange) (void)Over(*connection, Thread::Other);
}

}  // namespace

namespace Pipe {

std::unique_ptr<PipeListener> Listen(const PipeListening& settings, std::stop_token stop, PipeHandlers handlers) {
    return std::make_unique<ShardedListener>(settings, std::move(stop), std::move(handlers));
}

}  // namespace Pipe

}  // namespace Veridane::Platform
