#include "agent/IpcServer.h"

#include <algorithm>

#include "agent/MonitorAgent.h"
#include "core/Log.h"
#include "core/api/ApiJson.h"

namespace Veridane::Agent {

IpcServer::~IpcServer() {
    for (;;) {
        std::future<void> thread;
        {
            std::lock_guard lock(lock_);
            if (running_.empty()) return;
            thread = std::move(running_.front());
            running_.pop_front();
        }
        if (thread.valid()) thread.wait();
    }
}

void IpcServer::Start(std::stop_token token) {
    stop_ = token;
    std::lock_guard lock(lock_);
    for (std::size_t i = 0; i < Servers; ++i) StartThread(true);
}

std::size_t IpcServer::Threads() {
    std::lock_guard lock(lock_);
    return threads_;
}

void IpcServer::StartThread(bool kept) {
    running_.remove_if(
        [](std::future<void>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    ++threads_;
    ++starting_;
    running_.push_back(std::async(std::launch::async, [this, kept] { Work(kept); }));
}

void IpcServer::Work(bool kept) {
    std::unique_lock lock(lock_);
    --starting_;
    auto work = [this] { return !queue_.empty() || (!leading_ && !givenUp_); };
    while (!stop_.stop_requested()) {
        if (!queue_.empty()) {
            Connected next = std::move(queue_.front());
            queue_.pop_front();
            lastTaken_ = Clock::now();
            lock.unlock();
            Serve(std::move(next.End), stop_);
            lock.lock();
        } else if (!leading_ && !givenUp_) {
            leading_ = true;
            lock.unlock();
            if (auto end = Lead()) Serve(std::move(end), stop_);
            lock.lock();
        } else {
            ++idle_;
            bool woken = kept ? changed_.wait(lock, stop_, work) : changed_.wait_for(lock, stop_, idleEnd_, work);
            --idle_;
            if (!woken && !kept) break;
        }
    }
    // On the stop, ends handed on with the lead but not yet taken up are closed here.
    if (stop_.stop_requested() && !leading_ && !givenUp_) {
        givenUp_ = true;
        lock.unlock();
        listening_.clear();
        lock.lock();
    }
    --threads_;
}

std::unique_ptr<Platform::PipeServerEnd> IpcServer::Lead() {
    auto giveUp = [this] {
        listening_.clear();
        std::lock_guard lock(lock_);
        leading_ = false;
        givenUp_ = true;
        changed_.notify_all();
        return nullptr;
    };
    for (;;) {
        while (listening_.size() < Listening && Clock::now() >= retry_) {
            auto created = Platform::Pipe::CreateServer(first_);
            if (!created.End) {
                Core::Log::Error("Could not open the tray app's pipe",
                                 created.Error ? *created.Error
                                               : Platform::PipeError(Platform::PipeErrorKind::Io, "No pipe was created"));
                retry_ = Clock::now() + CreateRetry;
                break;
            }
            first_ = false;
            listening_.push_back(std::move(created.End));
        }

        Clock::time_point wake;
        {
            std::lock_guard lock(lock_);
            wake = Grow();
        }
        if (listening_.size() < Listening) wake = std::min(wake, retry_);
        Core::Deadline until = wake == Clock::time_point::max() ? Core::Deadline(stop_) : Core::Deadline(stop_, wake);
        if (listening_.empty()) {
            if (until.Sleep()) return giveUp();
            continue;
        }
        std::vector<Platform::PipeServerEnd*> waiting;
        waiting.reserve(listening_.size());
        for (auto& end : listening_) waiting.push_back(end.get());
        Platform::PipeArrival arrival = Platform::Pipe::WaitForClients(waiting, until);
        auto at = listening_.begin() + static_cast<std::ptrdiff_t>(arrival.Index);
        if (arrival.Error) {
            if (arrival.Error->Kind() == Platform::PipeErrorKind::TimedOut) continue;
            // A client that came and went: that end is replaced.
            if (arrival.Error->Kind() == Platform::PipeErrorKind::Io) {
                listening_.erase(at);
                continue;
            }
            // The stop, or a failure that is not the client's: the pipe stays without a server
            // until the agent starts again.
            return giveUp();
        }
        std::unique_ptr<Platform::PipeServerEnd> end = std::move(*at);
        listening_.erase(at);

        std::lock_guard lock(lock_);
        if (idle_ > 0) {
            leading_ = false;
            changed_.notify_one();
            return end;
        }
        queue_.push_back({std::move(end), Clock::now()});
    }
}

IpcServer::Clock::time_point IpcServer::Grow() {
    // The first connections of the queue go to the threads that are free or starting.
    std::size_t covered = idle_ + starting_;
    if (queue_.size() <= covered) return Clock::time_point::max();
    // Threads that take connections are busy, not stuck: more would only compete with them.
    Clock::time_point now = Clock::now();
    if (now - lastTaken_ < GrowAfter) return std::max(lastTaken_, queue_[covered].Since) + GrowAfter;
    for (std::size_t i = covered; i < queue_.size(); ++i) {
        if (now - queue_[i].Since < GrowAfter) return queue_[i].Since + GrowAfter;
        StartThread(false);
    }
    return Clock::time_point::max();
}

void IpcServer::Serve(std::unique_ptr<Platform::PipeServerEnd> end, std::stop_token token) {
    try {
        // Reading the request and writing the reply share one limit; the command has none.
        Core::Deadline limit(token, ConnectionLimit);
        auto line = Platform::Pipe::ReadLine(*end, limit);
        if (!line.Text) return;
        auto decoded = Core::ApiJson::Decode<Core::IpcRequest>(*line.Text);
        if (!decoded.Ok()) return;
        Core::IpcRequest request = decoded.Value.value_or(Core::IpcRequest{});
        std::uint32_t pid = Platform::Pipe::ClientProcessId(*end);
        Core::IpcResponse reply = agent_.Handle(request, pid);
        if (Platform::Pipe::WriteLine(*end, Core::ApiJson::Encode(reply), limit)) return;
        (void)end->Drain(limit);
    } catch (...) {
        // A connection that fails is closed without a word; the agent is not affected.
    }
}

}  // namespace Veridane::Agent
