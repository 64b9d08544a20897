#include "platform/PipeListener.h"

#include <algorithm>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/PipeLineBuffer.h"
#include "platform/simulated/PipeTransport.h"

namespace Veridane::Platform {

namespace {

using Clock = std::chrono::steady_clock;
using Simulated::PipeInstance;
using Simulated::PipeTransport;

enum class Stage { Listening, Reading, Handed, Draining };

struct Connection {
    std::shared_ptr<PipeInstance> Instance;
    Stage At = Stage::Listening;
    // Closed while handed: its request finds it so and lets it go.
    bool Ended = false;
    Clock::time_point Limit = Clock::time_point::max();  // set at the connect
    PipeLineBuffer Line;
};

using Connections = std::list<Connection>;

class TransportListener;

class TransportRequest final : public PipeRequest {
public:
    TransportRequest(TransportListener& listener, Connections::iterator connection, std::string line, std::uint32_t pid)
        : listener_(listener), connection_(connection), line_(std::move(line)), pid_(pid) {}
    ~TransportRequest() override;
    const std::string& Line() const override { return line_; }
    std::uint32_t ClientProcessId() override { return pid_; }
    bool Ended() const override;
    void Reply(std::string_view text) override;

private:
    TransportListener& listener_;
    Connections::iterator connection_;
    std::string line_;
    std::uint32_t pid_;
    bool given_ = false;
};

// The listener's thread looks the connections over whenever the transport changes or a limit
// passes, as the real listener's thread takes completions; whoever holds a request writes its
// reply.
class TransportListener final : public PipeListener {
public:
    TransportListener(const PipeListening& settings, std::stop_token stop, PipeHandlers handlers)
        : settings_(settings), stop_({std::move(stop)}), handlers_(std::move(handlers)), onStop_(stop_.Token(), [] {
              PipeTransport& t = PipeTransport::Shared();
              std::lock_guard lock(t.Mutex);
              t.Changed.notify_all();
          }),
          thread_([this] { Run(); }) {}

    ~TransportListener() override {
        Stop();
        std::lock_guard lock(PipeTransport::Shared().Mutex);
        while (!connections_.empty()) Close(connections_.begin());
    }

    void Stop() override {
        stop_.Stop();
        if (thread_.joinable()) thread_.join();
    }

    bool Ended(Connections::iterator connection) {
        std::lock_guard lock(PipeTransport::Shared().Mutex);
        return connection->Ended;
    }

    // For a handed connection's request.
    void Reply(Connections::iterator connection, std::string_view text) {
        PipeTransport& t = PipeTransport::Shared();
        std::lock_guard lock(t.Mutex);
        auto& link = connection->Instance->Link;
        if (connection->Ended || stop_.Token().stop_requested() || Clock::now() >= connection->Limit ||
            !link->ClientOpen) {
            Close(connection);
            return;
        }
        // A simulated write never waits: the whole line is there for the client at once.
        link->ToClient.insert(link->ToClient.end(), text.begin(), text.end());
        link->ToClient.push_back('\n');
        connection->At = Stage::Draining;
        t.Changed.notify_all();
    }

    void Drop(Connections::iterator connection) {
        std::lock_guard lock(PipeTransport::Shared().Mutex);
        Close(connection);
    }

private:
    void Run() {
        PipeTransport& t = PipeTransport::Shared();
        std::vector<std::unique_ptr<PipeRequest>> handed;
        PipeStatus failed;
        std::unique_lock lock(t.Mutex);
        for (;;) {
            Clock::time_point now = Clock::now();
            if (stop_.Token().stop_requested()) {
                for (auto it = connections_.begin(); it != connections_.end();) {
                    auto next = std::next(it);
                    if (it->At == Stage::Handed) End(*it);
                    else Close(it);
                    it = next;
                }
                return;
            }
            failed = Refill(now);
            Clock::time_point wake = Clock::time_point::max();
            for (auto it = connections_.begin(); it != connections_.end();) {
                auto next = std::next(it);
                if (auto request = MoveOn(it, now)) handed.push_back(std::move(request));
                it = next;
            }
            for (const Connection& connection : connections_)
                if (!connection.Ended) wake = std::min(wake, connection.Limit);
            if (listening_ < settings_.Listening && retry_ > now) wake = std::min(wake, retry_);
            if (failed || !handed.empty()) {
                // Handed on without the transport's lock: whoever takes one may reply at once.
                lock.unlock();
                if (failed) handlers_.CreateFailed(*failed);
                for (auto& request : handed) handlers_.Request(std::move(request));
                handed.clear();
                lock.lock();
                continue;
            }
            if (wake == Clock::time_point::max())
                t.Changed.wait(lock);
            else
                t.Changed.wait_until(lock, wake);
        }
    }

    // The members below are the caller's under the transport's lock.
    PipeStatus Refill(Clock::time_point now) {
        if (now < retry_) return std::nullopt;
        while (listening_ < settings_.Listening) {
            Simulated::PipeCreated created = Simulated::CreateInstance(first_);
            if (!created.Instance) {
                retry_ = now + settings_.CreateRetry;
                return std::move(created.Error);
            }
            first_ = false;
            connections_.push_back(Connection{std::move(created.Instance)});
            ++listening_;
        }
        return std::nullopt;
    }

    // Takes what the transport holds for the connection: a request once its line is in.
    std::unique_ptr<PipeRequest> MoveOn(Connections::iterator it, Clock::time_point now) {
        Connection& connection = *it;
        auto& link = connection.Instance->Link;
        switch (connection.At) {
        case Stage::Listening:
            if (!link) return nullptr;
            --listening_;
            connection.At = Stage::Reading;
            connection.Limit = now + settings_.Limit;
            [[fallthrough]];
        case Stage::Reading:
            if (now >= connection.Limit) break;
            // In reads of at most ReadChunk bytes, as the real pipe gives them.
            while (!link->ToServer.empty()) {
                std::size_t n = std::min(link->ToServer.size(), Pipe::ReadChunk);
                std::string chunk(link->ToServer.begin(), link->ToServer.begin() + static_cast<std::ptrdiff_t>(n));
                link->ToServer.erase(link->ToServer.begin(), link->ToServer.begin() + static_cast<std::ptrdiff_t>(n));
                PipeLineBuffer::State state = connection.Line.Add(chunk);
                if (state == PipeLineBuffer::State::Over) {
                    Close(it);
                    return nullptr;
                }
                if (state == PipeLineBuffer::State::Complete) return Hand(it);
            }
            if (link->ClientOpen) return nullptr;
            // The client let go after what it sent.
            if (connection.Line.Text()) return Hand(it);
            break;
        case Stage::Draining:
            // Whatever more the client sends is not this exchange's; its letting go ends it.
            link->ToServer.clear();
            if (link->ClientOpen && now < connection.Limit) return nullptr;
            break;
        case Stage::Handed:
            // Its request may still wait for its turn or run: the end goes at the limit, the
            // record when the request lets go.
            if (!connection.Ended && now >= connection.Limit) End(connection);
            return nullptr;
        }
        Close(it);
        return nullptr;
    }

    std::unique_ptr<PipeRequest> Hand(Connections::iterator it) {
        it->At = Stage::Handed;
        return std::make_unique<TransportRequest>(*this, it, *it->Line.Text(), it->Instance->Link->ClientProcessId);
    }

    void End(Connection& connection) {
        Simulated::CloseInstance(connection.Instance);
        connection.Ended = true;
    }

    void Close(Connections::iterator it) {
        if (it->At == Stage::Listening) --listening_;
        if (!it->Ended) Simulated::CloseInstance(it->Instance);
        connections_.erase(it);
        // A listening end may be missing now.
        PipeTransport::Shared().Changed.notify_all();
    }

    const PipeListening settings_;
    Base::LinkedStop stop_;
    const PipeHandlers handlers_;
    Connections connections_;
    std::size_t listening_ = 0;
    bool first_ = true;  // no creation succeeded yet: a name another process holds is refused
    Clock::time_point retry_{};
    std::stop_callback<std::function<void()>> onStop_;
    // Last: started once everything it touches is there, joined before any of it goes.
    std::thread thread_;
};

TransportRequest::~TransportRequest() {
    if (!given_) listener_.Drop(connection_);
}

bool TransportRequest::Ended() const { return listener_.Ended(connection_); }

void TransportRequest::Reply(std::string_view text) {
    if (given_) return;
    given_ = true;
    listener_.Reply(connection_, text);
}

}  // namespace

namespace Pipe {

std::unique_ptr<PipeListener> Listen(const PipeListening& settings, std::stop_token stop, PipeHandlers handlers) {
    return std::make_unique<TransportListener>(settings, std::move(stop), std::move(handlers));
}

}  // namespace Pipe

}  // namespace Veridane::Platform
