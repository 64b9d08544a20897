#pragma once
// What the pipe listener drives: server ends whose operations finish at once or complete later
// through one port, as overlapped I/O on a completion port does. The listener's state machine is
// the same in both builds; the Windows build gives it the system's port and ends, the simulated
// one an in-process port over the simulated pipe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/Pipe.h"

namespace Veridane::Platform {

struct PipeOutcome {
    enum class Kind {
        Done,    // for a read, 0 bytes means the client let go
        Closed,  // the client has let go (a broken pipe)
        Failed,  // any other error, a cancelled operation included
    };
    Kind Result = Kind::Done;
    std::size_t Bytes = 0;
};

// An operation started on an end: its outcome when it finished at once (no packet comes for
// it), none when it completes later through the port.
using PipeStarted = std::optional<PipeOutcome>;

// An end has two operations at once at most: the wait for a client or a read, and a write.
enum class PipeSlot { Read, Write };

class PortEnd {
public:
    // Closes the end. No operation of it may be under way.
    virtual ~PortEnd() = default;
    // Waits for a client, in the read slot; finishes at once when one is there already.
    [[nodiscard]] virtual PipeStarted Connect() = 0;
    // The buffer stays the caller's until the read is over.
    [[nodiscard]] virtual PipeStarted Read(std::span<char> buffer) = 0;
    // All of the bytes; they stay the caller's until the write is over.
    [[nodiscard]] virtual PipeStarted Write(std::span<const char> bytes) = 0;
    // Ends the slot's operation early: its packet still comes.
    virtual void Cancel(PipeSlot slot) = 0;
    // A packet for the slot with no operation behind it, taken in turn with the others.
    [[nodiscard]] virtual bool Post(PipeSlot slot) = 0;
    // Lets the client go, so that the end can wait for the next one; what the client has not read
    // yet is thrown away. None may be under way.
    [[nodiscard]] virtual bool Disconnect() = 0;
    // Whether the slot's operation under way has finished, its packet still to come: asked of
    // the operation's own record, not of the system.
    [[nodiscard]] virtual bool Finished(PipeSlot slot) = 0;
    // The bytes the client has sent that no read has taken yet.
    [[nodiscard]] virtual std::size_t Waiting() = 0;
    // 0 when it cannot be read.
    [[nodiscard]] virtual std::uint32_t ClientProcessId() = 0;
    // Whether the client has let go, asked of the system now, ahead of any packet that tells so.
    [[nodiscard]] virtual bool ClientGone() = 0;
};

struct PortPacket {
    void* Key = nullptr;  // the end's key; null for a wake or a wait whose time is up
    PipeSlot Slot = PipeSlot::Read;
    PipeOutcome Outcome;
};

class PipePort {
public:
    virtual ~PipePort() = default;
    // A new server end of the agent pipe whose packets carry `key`. `first` refuses the name when
    // any instance of it exists already.
    [[nodiscard]] virtual std::unique_ptr<PortEnd> Create(bool first, void* key, PipeStatus& error) = 0;
    // Makes a Wait return, with a null key.
    virtual void Wake() = 0;
    // The next packet; none within the time (or at all when it is none) gives a null key.
    [[nodiscard]] virtual PortPacket Wait(std::optional<std::chrono::milliseconds> timeout) = 0;

    // The build's port; throws when the system has none to give.
    [[nodiscard]] static std::unique_ptr<PipePort> Open();
};

}  // namespace Veridane::Platform
