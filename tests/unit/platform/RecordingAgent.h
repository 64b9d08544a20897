#pragma once
// A hosted agent that records what the service host asks of it and can be told to fail.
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
        std::vector<std::string> Read() {
            std::lock_guard lock(Mutex);
            return Calls;
        }
    };

    explicit RecordingAgent(Journal& journal) : journal_(journal) {}

    void Start() override {
        journal_.Add("start");
        if (journal_.FailStart) throw std::runtime_error("start refused");
    }
    void Stop() override {
        journal_.Add("stop");
        if (journal_.FailStop) throw std::runtime_error("stop refused");
    }
    void Nudge(std::string_view reason) noexcept override { journal_.Add("nudge " + std::string(reason)); }

private:
    Journal& journal_;
};

}  // namespace Veridane::Testing
