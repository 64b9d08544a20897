#pragma once
// The simulated pipe's shared state: the instances of the name and the connections on them, under
// one lock for the whole transport (simple, and the tests that use it are small). The server ends,
// the listener's port and the client ends are built on it.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/Sync.h"
#include "platform/Pipe.h"

namespace Veridane::Platform::Simulated {

// A server end with operations under way: told of every change of its instance or its client,
// under the transport's lock.
class InstanceWatch {
public:
    virtual void Changed() = 0;

protected:
    ~InstanceWatch() = default;
};

struct PipeConnection {
    std::deque<char> ToServer;
    std::deque<char> ToClient;
    bool ServerOpen = true;
    bool ClientOpen = true;
    std::uint32_t ClientProcessId = 0;
    std::optional<std::uint32_t> ServerProcessId;
    InstanceWatch* Watch = nullptr;  // the server end's, while it is connected to it
    // Those who wait on the connection (its readers, a server end draining it), told of each
    // change of it alone: they are not woken by every byte of every other connection.
    std::condition_variable_any Changed;
};

struct PipeInstance {
    std::shared_ptr<PipeConnection> Link;  // set while a client is connected
    // A client may open it: once made, and while it waits for a client; not after a disconnect.
    bool Open = true;
    InstanceWatch* Watch = nullptr;
};

struct PipeTransport {
    // What the system's pipe holds for a reader before a writer waits.
    static constexpr std::size_t BufferSize = 65'536;

    std::mutex Mutex;
    // The ports' threads, and server ends that wait for a client without a port.
    std::condition_variable_any Changed;
    // Those who wait to connect, told only when an instance may take a client or the name is
    // refused: a flood of waiting clients is not woken by every byte of every connection.
    std::condition_variable_any Connectable;
    std::vector<std::shared_ptr<PipeInstance>> Instances;
    bool HeldElsewhere = false;
    bool Refused = false;
    std::optional<std::uint32_t> ServerProcessId;
    std::uint32_t ClientProcessId = 0;
    // How many of the next packets posted, and of the next disconnects, fail.
    std::size_t PostFailures = 0;
    std::size_t DisconnectFailures = 0;
    // Whether the listeners' ports keep back the packets that tell of a client's letting go.
    bool NoticesHeld = false;

    static PipeTransport& Shared();
};

struct PipeCreated {
    std::shared_ptr<PipeInstance> Instance;  // set on success
    PipeStatus Error;
};

// The caller holds the transport's lock in each of these.
// A new instance of the name; `first` refuses it while any instance exists, here or elsewhere.
[[nodiscard]] PipeCreated CreateInstance(bool first);
// The server waits for a client on an instance: a client may open it.
void OpenInstance(PipeInstance& instance);
// The server lets go of its client, as the system's disconnect does: what the client has not
// read yet is thrown away, its reads end, its writes break.
void Disconnect(PipeInstance& instance);
// The server closes an instance: a client still on it may read what was written to it.
void CloseInstance(const std::shared_ptr<PipeInstance>& instance);
// Tells the server end of a change of its connection, and those who wait on the connection.
void Notify(PipeConnection& link);

[[nodiscard]] PipeError Ended(const Base::Deadline& deadline);
[[nodiscard]] PipeError Broken();

}  // namespace Veridane::Platform::Simulated
