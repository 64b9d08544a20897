#pragma once
// The agent's end of the pipe, served by a small pool of threads. The platform's listener waits
// for clients and for their request lines with no thread per connection, so a client that
// connects and never writes, writes slowly, never reads its reply or never lets go costs no
// thread; a thread of the pool serves a connection only while its request is decoded, handled
// and its reply handed back.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/PipeListener.h"

namespace Veridane::Agent {

class MonitorAgent;

class IpcServer {
public:
    static constexpr std::chrono::milliseconds CreateRetry{5'000};
    static constexpr std::chrono::seconds ConnectionLimit{60};
    // Server ends waiting for a client at once.
    static constexpr std::size_t Listening = 32;
    // Threads that serve requests.
    static constexpr std::size_t Servers = 4;

    // `limit`: ConnectionLimit, or shorter for tests.
    explicit IpcServer(MonitorAgent& agent, std::chrono::milliseconds limit = ConnectionLimit)
        : agent_(agent), limit_(limit) {}
    // Waits for every thread, which the stop token ends.
    ~IpcServer() = default;
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    void Start(std::stop_token token);

    // Threads of the pool that run now, busy or idle.
    std::size_t Threads() const { return running_.load(); }

private:
    void Work();
    // Serves one request; never throws.
    void Serve(Platform::PipeRequest& request);

    MonitorAgent& agent_;
    const std::chrono::milliseconds limit_;
    std::atomic<std::size_t> running_ = 0;
    std::unique_ptr<Platform::PipeListener> listener_;
    // Last: joined before the listener they wait on is gone.
    std::vector<std::jthread> threads_;
};

}  // namespace Veridane::Agent
