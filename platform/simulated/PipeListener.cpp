#include "platform/PipeListener.h"

#include <algorithm>
#include <functional>
#include <list>
#include <mutex>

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
    void Reply(std::string_view text) override;

private:
    TransportListener& listener_;
    Connections::iterator connection_;
    std::string line_;
    std::uint32_t pid_;
    bool given_ = false;
};

// The threads in Next look the connections over whenever the transport changes, as the real
// listener's threads take completions: none of them is a connection's own.
class TransportListener final : public PipeListener {
public:
    TransportListener(const PipeListening& settings, std::stop_token stop)
        : settings_(settings), stop_(std::move(stop)), onStop_(stop_, [] {
              PipeTransport& t = PipeTransport::Shared();
              std::lock_guard lock(t.Mutex);
              t.Changed.notify_all();
          }) {}

    ~TransportListener() override {
        std::lock_guard lock(PipeTransport::Shared().Mutex);
        while (!connections_.empty()) Close(connections_.begin());
    }

    PipeNext Next() override {
        PipeTransport& t = PipeTransport::Shared();
        std::unique_lock lock(t.Mutex);
        for (;;) {
            Clock::time_point now = Clock::now();
            if (stop_.stop_requested()) {
                for (auto it = connections_.begin(); it != connections_.end();) {
                    auto next = std::next(it);
                    if (it->At != Stage::Handed) Close(it);
                    it = next;
                }
                return {};
            }
            if (PipeStatus failed = Refill(now)) return {nullptr, std::move(failed)};
            Clock::time_point wake = Clock::time_point::max();
            for (auto it = connections_.begin(); it != connections_.end();) {
                auto next = std::next(it);
                if (auto request = MoveOn(it, now)) {
                    // Others may have lines in as well.
                    t.Changed.notify_all();
                    return {std::move(request), std::nullopt};
                }
                it = next;
            }
            for (const Connection& connection : connections_)
                if (connection.At != Stage::Handed) wake = std::min(wake, connection.Limit);
            if (listening_ < settings_.Listening && retry_ > now) wake = std::min(wake, retry_);
            if (wake == Clock::time_point::max())
                t.Changed.wait(lock);
            else
                t.Changed.wait_until(lock, wake);
        }
    }

    // For a handed connection's request.
    void Reply(Connections::iterator connection, std::string_view text) {
        PipeTransport& t = PipeTransport::Shared();
        std::lock_guard lock(t.Mutex);
        auto& link = connection->Instance->Link;
        if (stop_.stop_requested() || Clock::now() >= connection->Limit || !link->ClientOpen) {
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
            return nullptr;
        }
        Close(it);
        return nullptr;
    }

    std::unique_ptr<PipeRequest> Hand(Connections::iterator it) {
        it->At = Stage::Handed;
        return std::make_unique<TransportRequest>(*this, it, *it->Line.Text(), it->Instance->Link->ClientProcessId);
    }

    void Close(Connections::iterator it) {
        if (it->At == Stage::Listening) --listening_;
        Simulated::CloseInstance(it->Instance);
        connections_.erase(it);
    }

    const PipeListening settings_;
    const std::stop_token stop_;
    Connections connections_;
    std::size_t listening_ = 0;
    bool first_ = true;  // no creation succeeded yet: a name another process holds is refused
    Clock::time_point retry_{};
    // Last, so that it is gone before what it touches.
    std::stop_callback<std::function<void()>> onStop_;
};

TransportRequest::~TransportRequest() {
    if (!given_) listener_.Drop(connection_);
}

void TransportRequest::Reply(std::string_view text) {
    if (given_) return;
    given_ = true;
    listener_.Reply(connection_, text);
}

}  // namespace

namespace Pipe {

std::unique_ptr<PipeListener> Listen(const PipeListening& settings, std::stop_token stop) {
    return std::make_unique<TransportListener>(settings, std::move(stop));
}

}  // namespace Pipe

}  // namespace Veridane::Platform
