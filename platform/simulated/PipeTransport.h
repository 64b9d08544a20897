#pragma once
// The simulated pipe's shared state: the instances of the name and the connections on them, under
// one lock for the whole transport (simple, and the tests that use it are small). The server ends
// and the listener are built on it.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/Sync.h"
#include "platform/Pipe.h"

namespace Veridane::Platform::Simulated {

struct PipeConnection {
    std::deque<char> ToServer;
    std::deque<char> ToClient;
    bool ServerOpen = true;
    bool ClientOpen = true;
    std::uint32_t ClientProcessId = 0;
    std::optional<std::uint32_t> ServerProcessId;
};

struct PipeInstance {
    std::shared_ptr<PipeConnection> Link;  // set once a client opened it
};

struct PipeTransport {
    std::mutex Mutex;
    std::condition_variable_any Changed;
    std::vector<std::shared_ptr<PipeInstance>> Instances;
    bool HeldElsewhere = false;
    bool Refused = false;
    std::optional<std::uint32_t> ServerProcessId;
    std::uint32_t ClientProcessId = 0;

    static PipeTransport& Shared();
};

struct PipeCreated {
    std::shared_ptr<PipeInstance> Instance;  // set on success
    PipeStatus Error;
};

// The caller holds the transport's lock in each of these.
// A new instance of the name; `first` refuses it while any instance exists, here or elsewhere.
[[nodiscard]] PipeCreated CreateInstance(bool first);
// The server lets go of an instance: its client's reads end, its writes break.
void CloseInstance(const std::shared_ptr<PipeInstance>& instance);

[[nodiscard]] PipeError Ended(const Base::Deadline& deadline);
[[nodiscard]] PipeError Broken();

}  // namespace Veridane::Platform::Simulated
