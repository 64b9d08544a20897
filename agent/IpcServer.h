#pragma once
// The agent's end of the pipe: one accept loop keeps a server end waiting, and every
// connection is served on a thread of its own.
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/Sync.h"
#include "platform/Pipe.h"

namespace Veridane::Agent {

class MonitorAgent;

class IpcServer {
public:
    static constexpr std::chrono::milliseconds CreateRetry{5'000};
    static constexpr std::chrono::seconds ConnectionLimit{60};

    explicit IpcServer(MonitorAgent& agent) : agent_(agent) {}
    // Waits for the accept loop and every connection, which the stop token ends.
    ~IpcServer();
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    void Start(std::stop_token token);
    void Accept(std::stop_token token);
    // Serves one connection; never throws.
    void Serve(std::unique_ptr<Platform::PipeServerEnd> end, std::stop_token token);

private:
    void Spawn(std::unique_ptr<Platform::PipeServerEnd> end, std::stop_token token);

    MonitorAgent& agent_;
    std::future<void> acceptTask_;
    std::mutex connectionsLock_;
    std::list<std::future<void>> connections_;
};

}  // namespace Veridane::Agent
