#pragma once
// Listeners and clients for the listener's tests, on whichever pipe the build has.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/Pipe.h"
#include "platform/PipeListener.h"

namespace Veridane::Platform::ListenerFixtures {

using namespace std::chrono_literals;

// Answers each request on the listener's own thread with "got " and its line; the lines are
// kept.
class Serving {
public:
    explicit Serving(std::chrono::milliseconds limit, std::size_t lineBudget = PipeListening::DefaultLineBudget)
        : listener_(Pipe::Listen({8, limit, 5s, lineBudget}, stop_.get_token(),
                                 {[this](std::unique_ptr<PipeRequest> request) { Answer(*request); },
                                  [](const PipeError&) {}})) {}
    ~Serving() { listener_.reset(); }

    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void Answer(PipeRequest& request) {
        std::string line = request.TakeLine();
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        }
        request.Reply("got " + line);
    }

    std::stop_source stop_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::unique_ptr<PipeListener> listener_;
};

inline std::unique_ptr<PipeClientEnd> Client() {
    PipeClientResult client = Pipe::Connect(Base::Deadline::After(10s));
    return std::move(client.End);
}

// Everything the client reads until the server lets go or the deadline passes; the second is
// whether the server let go. With afterLine, once a line is in only that much longer is waited.
inline std::pair<std::string, bool> ReadToEnd(PipeStream& stream, Base::Deadline deadline,
                                       std::optional<std::chrono::milliseconds> afterLine = std::nullopt) {
    std::string all;
    char buffer[4096];
    for (;;) {
        PipeIo read = stream.Read(buffer, deadline);
        if (!read.Ok()) return {all, false};
        if (read.Bytes == 0) return {all, true};
        bool firstLine = all.find('\n') == std::string::npos;
        all.append(buffer, read.Bytes);
        if (afterLine && firstLine && all.find('\n') != std::string::npos) deadline = Base::Deadline::After(*afterLine);
    }
}

// Hands each request to the test, which holds it as a command that waits would be held.
class Holding {
public:
    explicit Holding(std::chrono::milliseconds limit, std::size_t listening = 4)
        : listener_(Pipe::Listen({listening, limit, 5s}, stop_.get_token(),
                                 {[this](std::unique_ptr<PipeRequest> request) {
                                      std::lock_guard lock(mutex_);
                                      taken_.push_back(std::move(request));
                                      changed_.notify_all();
                                  },
                                  [](const PipeError&) {}})) {}
    ~Holding() {
        // The requests go before the listener.
        std::vector<std::unique_ptr<PipeRequest>> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(taken_);
        }
        taken.clear();
        listener_.reset();
    }

    // The next request handed on; none when none comes within a generous limit.
    std::unique_ptr<PipeRequest> Next() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 30s, [&] { return !taken_.empty(); })) return nullptr;
        auto request = std::move(taken_.front());
        taken_.erase(taken_.begin());
        return request;
    }

private:
    std::stop_source stop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<PipeRequest>> taken_;
    std::unique_ptr<PipeListener> listener_;
};

}  // namespace Veridane::Platform::ListenerFixtures
