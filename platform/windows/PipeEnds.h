#pragma once
// The Windows ends of the agent pipe: overlapped I/O on one handle, each operation waited for
// under a deadline and cancelled with CancelIoEx when the deadline passes or its token fires.
// An end makes no kernel object of its own: its operations wait on events that the calling
// thread keeps for all its waits.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <span>

#include "base/Sync.h"
#include "os/windows/Unique.h"
#include "platform/Pipe.h"

namespace Veridane::Platform::Windows {

// The values CreateNamedPipeW receives.
struct PipeCreation {
    DWORD OpenMode;
    DWORD PipeMode;
    DWORD MaxInstances;
    DWORD OutBufferSize;
    DWORD InBufferSize;
    DWORD DefaultTimeout;
};

constexpr PipeCreation PipeCreationFor(bool first) {
    return {PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0u),
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
            PIPE_UNLIMITED_INSTANCES,
            65536,
            65536,
            0};
}

// The opening flags of the client end. Identification only: a process squatting on the
// pipe's name learns who called but cannot act as the caller.
inline constexpr DWORD PipeClientFlags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

struct PipeInstance {
    Os::Windows::UniqueFile Handle;  // set on success
    PipeStatus Error;
};

// A new server end of the agent pipe, not yet connected, with the pipe's access list.
[[nodiscard]] PipeInstance CreatePipeInstance(bool first);

// The other end has let go: for a read, the end of the stream.
[[nodiscard]] bool IsClosed(DWORD code);

// The connected client's process id; 0 when it cannot be read.
[[nodiscard]] std::uint32_t ClientProcessIdOf(HANDLE serverEnd);

class OverlappedPipe {
public:
    explicit OverlappedPipe(Os::Windows::UniqueFile handle);

    [[nodiscard]] PipeIo Read(std::span<char> buffer, const Base::Deadline& deadline);
    [[nodiscard]] PipeIo Write(std::span<const char> bytes, const Base::Deadline& deadline);
    // ConnectNamedPipe on a server end.
    [[nodiscard]] PipeStatus Connect(const Base::Deadline& deadline);

    HANDLE Handle() const { return handle_.get(); }

private:
    struct Outcome {
        DWORD Bytes = 0;
        DWORD Error = 0;  // 0 on success
        bool Cancelled = false;
    };
    template <class Start>
    Outcome Run(Start start, const Base::Deadline& deadline);

    Os::Windows::UniqueFile handle_;
};

class ServerPipeEnd final : public PipeServerEnd {
public:
    explicit ServerPipeEnd(Os::Windows::UniqueFile handle) : pipe_(std::move(handle)) {}

    PipeIo Read(std::span<char> buffer, const Base::Deadline& deadline) override {
        return pipe_.Read(buffer, deadline);
    }
    PipeIo Write(std::span<const char> bytes, const Base::Deadline& deadline) override {
        return pipe_.Write(bytes, deadline);
    }
    PipeStatus Flush(const Base::Deadline& deadline) override;
    PipeStatus WaitForClient(const Base::Deadline& deadline) override { return pipe_.Connect(deadline); }
    PipeStatus Drain(const Base::Deadline& deadline) override;
    std::uint32_t ClientProcessId() override { return ClientProcessIdOf(pipe_.Handle()); }
    HANDLE Handle() const { return pipe_.Handle(); }

private:
    OverlappedPipe pipe_;
};

class ClientPipeEnd final : public PipeClientEnd {
public:
    explicit ClientPipeEnd(Os::Windows::UniqueFile handle) : pipe_(std::move(handle)) {}

    PipeIo Read(std::span<char> buffer, const Base::Deadline& deadline) override { return pipe_.Read(buffer, deadline); }
    PipeIo Write(std::span<const char> bytes, const Base::Deadline& deadline) override {
        return pipe_.Write(bytes, deadline);
    }
    PipeStatus Flush(const Base::Deadline& deadline) override;
    std::optional<std::uint32_t> ServerProcessId() override;
    HANDLE Handle() const { return pipe_.Handle(); }

private:
    OverlappedPipe pipe_;
};

}  // namespace Veridane::Platform::Windows
