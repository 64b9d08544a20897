#pragma once
// A hosted agent that records what the service host asks of it and can be told to fail.
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ServiceHost.h"

namespace Veridane::Testing {

class RecordingAgent final : public Platform::HostedAgent {
public:
    struct Journal {
        std::mutex Mutex;
        std::vector<std::string> Calls;
        bool FailStart = false;
        bool FailStop = false;

        void Add(std::string call) {
            std::lock_guard lock(Mutex);
            Calls.push_back(std::move(call));
        }
        // Makes the agent's Stop wait until ReleaseStop, so that a test can send more controls
        // while the service is still stopping.
        void HoldStop() {
            std::lock_guard lock(Mutex);
            stopHeld_ = true;
        }
        void ReleaseStop() {
            {
                std::lock_guard lock(Mutex);
                stopHeld_ = false;
            }
            stopReleased_.notify_all();
        }
        void WaitUntilStopReleased() {
            std::unique_lock lock(Mutex);
            stopReleased_.wait(lock, [this] { return !stopHeld_; });
        }
        std::vector<std::string> Read() {
            std::lock_guard lock(Mutex);
            return Calls;
        }

    private:
        std::condition_variable stopReleased_;
        bool stopHeld_ = false;
    };

    explicit RecordingAgent(Journal& journal) : journal_(journal) {}

    void Start() override {
        journal_.Add("start");
        if (journal_.FailStart) throw std::runtime_error("start refused");
    }
    void Stop() override {
        journal_.Add("stop");
        journal_.WaitUntilStopReleased();
        if (journal_.FailStop) throw std::runtime_error("stop refused");
    }
    void Nudge(std::string_view reason) noexcept override { journal_.Add("nudge " + std::string(reason)); }

private:
    Journal& journal_;
};

}  // namespace Veridane::Testing
