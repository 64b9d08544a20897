#pragma once
// A small pipe server for tests, on whichever platform the build has: one instance always
// waits for a client, each connection is served on a thread of its own within a limit, and
// what became of each connection is kept for assertions.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Pipe.h"

namespace Veridane::Testing {

class PipeTestServer {
public:
    // The reply line for a request line; none closes the connection without a reply.
    using Answer = std::function<std::optional<std::string>(const std::string& line)>;

    explicit PipeTestServer(Answer answer, std::chrono::milliseconds limit = std::chrono::seconds(10))
        : answer_(std::move(answer)), limit_(limit), accept_([this](std::stop_token stop) { Accept(stop); }) {}

    ~PipeTestServer() {
        accept_.request_stop();
        accept_.join();
        std::vector<std::jthread> connections;
        {
            std::lock_guard lock(mutex_);
            connections.swap(connections_);
        }
        // Each connection stops and is joined here, outside the lock its thread takes.
        connections.clear();
    }

    // One entry per finished connection: "replied", "no line", "no reply", or "read: ",
    // "write: ", "drain: " followed by the error's kind.
    std::vector<std::string> Outcomes() {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }
    // Waits until that many connections have finished.
    bool WaitForOutcomes(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return outcomes_.size() >= count; });
    }
    // Requests as read, in the order their reads ended; each is kept before it is answered.
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    static const char* KindName(Platform::PipeErrorKind kind) {
        switch (kind) {
        case Platform::PipeErrorKind::Stopped: return "stopped";
        case Platform::PipeErrorKind::TimedOut: return "timed out";
        case Platform::PipeErrorKind::Io: return "io";
        case Platform::PipeErrorKind::AccessDenied: return "access denied";
        case Platform::PipeErrorKind::InvalidOperation: return "invalid operation";
        }
        return "?";
    }

private:
    void Accept(std::stop_token stop) {
        bool first = true;
        while (!stop.stop_requested()) {
            Platform::PipeServerResult created = Platform::Pipe::CreateServer(first);
            if (!created.End) {
                (void)Base::Deadline(stop, std::chrono::milliseconds(50)).Sleep();
                continue;
            }
            first = false;
            Platform::PipeStatus waited = created.End->WaitForClient(Base::Deadline(stop));
            if (waited) {
                if (waited->Kind() == Platform::PipeErrorKind::Io) continue;
                return;
            }
            std::lock_guard lock(mutex_);
            connections_.emplace_back(
                [this, end = std::shared_ptr<Platform::PipeServerEnd>(std::move(created.End))](std::stop_token s) {
                    Serve(*end, s);
                });
        }
    }

    void Serve(Platform::PipeServerEnd& end, std::stop_token stop) {
        Base::Deadline deadline(stop, limit_);
        Platform::PipeLine line = Platform::Pipe::ReadLine(end, deadline);
        if (!line.Text) {
            Finish(line.Error ? std::string("read: ") + KindName(line.Error->Kind()) : "no line");
            return;
        }
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(*line.Text);
        }
        std::optional<std::string> reply = answer_(*line.Text);
        if (!reply) {
            Finish("no reply");
            return;
        }
        if (Platform::PipeStatus written = Platform::Pipe::WriteLine(end, *reply, deadline)) {
            Finish(std::string("write: ") + KindName(written->Kind()));
            return;
        }
        if (Platform::PipeStatus drained = end.Drain(deadline)) {
            Finish(std::string("drain: ") + KindName(drained->Kind()));
            return;
        }
        Finish("replied");
    }

    void Finish(std::string outcome) {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(outcome));
        changed_.notify_all();
    }

    Answer answer_;
    std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> outcomes_;
    std::vector<std::string> lines_;
    std::vector<std::jthread> connections_;
    std::jthread accept_;
};

// The reply that names the request's command in its message, so each client can tell its own.
inline std::optional<std::string> EchoCommand(const std::string& line) {
    auto key = line.find("\"command\":\"");
    if (key == std::string::npos) return std::string("{\"ok\":false}");
    auto start = key + 11;
    auto end = line.find('"', start);
    return "{\"ok\":true,\"message\":\"" + line.substr(start, end - start) + "\"}";
}

}  // namespace Veridane::Testing
