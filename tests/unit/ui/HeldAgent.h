#pragma once
// A pipe server for the tray's tests that answers each request at once as EchoCommand does,
// except those of one command, whose answers it holds until released: an agent slow over that
// command (waiting on the service, say) and quick with everything else.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/unit/platform/PipeTestServer.h"

namespace Veridane::Testing {

class HeldAgent {
public:
    explicit HeldAgent(std::string command)
        : held_("\"command\":\"" + std::move(command) + "\""),
          server_([this](const std::string& line) { return Answer(line); }, std::chrono::seconds(60)) {}
    // Releases what it still holds before its server ends, which waits for every answer.
    ~HeldAgent() { Release(); }
    HeldAgent(const HeldAgent&) = delete;
    HeldAgent& operator=(const HeldAgent&) = delete;

    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Until that request line has been read.
    bool WaitRead(const std::string& line) {
        return Eventually([&] {
            auto lines = server_.Lines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }
    std::vector<std::string> Lines() { return server_.Lines(); }

private:
    std::optional<std::string> Answer(const std::string& line) {
        if (line.find(held_) != std::string::npos) {
            std::unique_lock lock(mutex_);
            // The limit only ends a test that never released it.
            changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
        }
        return EchoCommand(line);
    }

    const std::string held_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    PipeTestServer server_;
};

}  // namespace Veridane::Testing
