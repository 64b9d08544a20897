#pragma once
// The agent's end of the pipe. A few listeners each keep one server end waiting for a client and
// serve the connection they accept on their own thread, then wait again: no thread is started
// for a connection while a listener is free. When the last free listener takes a connection,
// Growth more listeners start, so that a slow or hostile client (one that never writes, or never
// reads its reply) holds only its own listener and a burst of clients finds instances waiting;
// once the burst is over the extra listeners end, and Listeners stay.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/Sync.h"
#include "platform/Pipe.h"

namespace Veridane::Agent {

class MonitorAgent;

class IpcServer {
public:
    static constexpr std::chrono::milliseconds CreateRetry{5'000};
    static constexpr std::chrono::seconds ConnectionLimit{60};
    // Server ends kept waiting for a client while the pipe is idle.
    static constexpr std::size_t Listeners = 8;
    static constexpr std::size_t Growth = 4;

    explicit IpcServer(MonitorAgent& agent) : agent_(agent) {}
    // Waits for every listener, which the stop token ends.
    ~IpcServer();
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    void Start(std::stop_token token);
    // Serves one connection; never throws.
    void Serve(std::unique_ptr<Platform::PipeServerEnd> end, std::stop_token token);

private:
    // One listener: create an end, wait for a client, serve it, again.
    void Listen(std::stop_token token);
    // A new end; the first one of the server refuses a name that another process holds. None
    // when the loop is to end. Logs and waits after a failed creation.
    std::unique_ptr<Platform::PipeServerEnd> Create(std::stop_token token);
    // Starts a listener; the caller holds lock_.
    void Spawn();
    // After a served connection: whether this listener waits again or ends, the burst over.
    bool StayAfterServing();

    MonitorAgent& agent_;
    std::stop_token agentStop_;  // ends connections and listeners
    // Ends the listeners: the agent's stop, or a wait that failed for another reason than the
    // client's (the pipe then stays without a server until the agent starts again).
    std::stop_source listening_;
    std::optional<std::stop_callback<std::function<void()>>> stopListening_;
    std::mutex lock_;
    bool created_ = false;     // one creation succeeded: later ones may share the name
    std::size_t waiting_ = 0;  // listeners creating an end or waiting for a client
    std::list<std::future<void>> listeners_;
};

}  // namespace Veridane::Agent
