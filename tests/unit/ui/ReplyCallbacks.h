/*
 * Collects what IpcClient callbacks deliver: each reply, the installed flag and the thread the
 * callback ran on. Tests can then wait for a number of outcomes and check them. Take hands out
 * callbacks that append under a lock and wake waiters, and WaitFor and Count read that same list.
 */
#pragma once
// What the tray's pipe calls handed their callbacks, for the tests of the pipe client.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/api/IpcMessages.h"
#include "ui/IpcClient.h"

namespace Veridane::Testing {

inline Api::IpcRequest IpcCommand(std::string command) {
    Api::IpcRequest request;
    request.Command = std::move(command);
    return request;
}

// What the callbacks received, in the order they ran.
class ReplyCallbacks {
public:
    struct Outcome {
        std::optional<Api::IpcResponse> Reply;
        bool Installed;
        std::thread::id Thread;
    };

    // The callback keeps this pointer, so the collector must outlive every call that may still
    // answer.
    Ui::IpcClient::Callback Take() {
        return [this](std::optional<Api::IpcResponse> reply, bool installed) {
            std::lock_guard lock(mutex_);
            outcomes_.push_back({std::move(reply), installed, std::this_thread::get_id()});
            changed_.notify_all();
        };
    }
    // Returns a copy of everything so far once count is reached or the limit passes, so the result
    // can hold fewer than count.
    std::vector<Outcome> WaitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return outcomes_.size() >= count; });
        return outcomes_;
    }
    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return outcomes_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Outcome> outcomes_;
};

}  // namespace Veridane::Testing
