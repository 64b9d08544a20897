#pragma once
// The agent pipe "\\.\pipe\Veridane": one connection per exchange, one UTF-8 line each way.
// A server end waits for a client, reads the request line and writes the reply (the agent does
// all of this for many clients at once through PipeListener); the client side (the tray) makes a
// whole exchange with Pipe::Call.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/Sync.h"
#include "core/api/IpcMessages.h"

namespace Veridane::Platform {

enum class PipeErrorKind {
    Stopped,           // the deadline's token fired
    TimedOut,          // the deadline passed
    Io,                // no pipe, a broken or closed pipe, a creation the system refused
    AccessDenied,      // the pipe's security refused this caller
    InvalidOperation,  // an unusable security descriptor
};

// An error value; a std::exception so that a caller can hand it to Log::Error.
class PipeError : public std::runtime_error {
public:
    PipeError(PipeErrorKind kind, const std::string& message, std::uint32_t code = 0)
        : std::runtime_error(message), kind_(kind), code_(code) {}
    PipeErrorKind Kind() const { return kind_; }
    // The system's error code behind it, when there was one.
    std::uint32_t Code() const { return code_; }

private:
    PipeErrorKind kind_;
    std::uint32_t code_;
};

using PipeStatus = std::optional<PipeError>;

// Bytes moved, or an error. A read of 0 bytes without an error means the other end closed.
struct PipeIo {
    std::size_t Bytes = 0;
    PipeStatus Error;
    bool Ok() const { return !Error; }
};

// One end of a connection, a duplex byte stream. One operation at a time per end; closing
// happens when the end is destroyed.
class PipeStream {
public:
    virtual ~PipeStream() = default;
    // At most buffer.size() bytes, waiting for at least one.
    [[nodiscard]] virtual PipeIo Read(std::span<char> buffer, const Base::Deadline& deadline) = 0;
    // All of the bytes.
    [[nodiscard]] virtual PipeIo Write(std::span<const char> bytes, const Base::Deadline& deadline) = 0;
    [[nodiscard]] virtual PipeStatus Flush(const Base::Deadline& deadline) = 0;
};

class PipeServerEnd : public PipeStream {
public:
    // Waits until a client connects. A client that came and went already is an Io error.
    [[nodiscard]] virtual PipeStatus WaitForClient(const Base::Deadline& deadline) = 0;
    // Waits until the client has taken everything written and let go of its end.
    [[nodiscard]] virtual PipeStatus Drain(const Base::Deadline& deadline) = 0;
    // The connected client's process id; 0 when it cannot be read.
    [[nodiscard]] virtual std::uint32_t ClientProcessId() = 0;
};

class PipeClientEnd : public PipeStream {
public:
    // The server's process id; none when it cannot be read.
    [[nodiscard]] virtual std::optional<std::uint32_t> ServerProcessId() = 0;
};

struct PipeServerResult {
    std::unique_ptr<PipeServerEnd> End;  // set on success
    PipeStatus Error;
};

struct PipeClientResult {
    std::unique_ptr<PipeClientEnd> End;  // set on success
    PipeStatus Error;
};

// Text, or none; Error says why a read ended early (a fired token, a broken pipe).
struct PipeLine {
    std::optional<std::string> Text;
    PipeStatus Error;
};

namespace Pipe {

inline constexpr std::string_view Path = R"(\\.\pipe\Veridane)";
inline constexpr std::string_view Server = ".";
inline constexpr std::string_view Name = "Veridane";
// What a signed-in user's client may do: read, and write data (FILE_GENERIC_READ and
// FILE_WRITE_DATA). Not GENERIC_WRITE, which for a pipe carries FILE_CREATE_PIPE_INSTANCE: with
// it any user could add listening instances of the name and answer other users' trays.
inline constexpr std::uint32_t ClientAccess = 0x0012008B;
// Network logons denied; LocalSystem and Administrators all access; every signed-in user the
// client's access. Protected: nothing is inherited.
inline constexpr std::string_view SecurityDescriptor =
    "D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12008b;;;AU)";
inline constexpr std::size_t ReadChunk = 4096;
// A line is given up once this many bytes are held without a line feed.
inline constexpr std::size_t LineLimit = 65536;

// A new server end, not yet connected. `first` refuses the name when any instance of it exists
// already, in this process or another: "Could not create the pipe (error 5)".
[[nodiscard]] PipeServerResult CreateServer(bool first);

// Opens the client end, trying again while the pipe is absent or busy, until the deadline.
[[nodiscard]] PipeClientResult Connect(const Base::Deadline& deadline);

// The bytes before the first line feed, as UTF-8 (invalid bytes read as U+FFFD). None when the
// stream ends with nothing held, or once LineLimit bytes are held without a line feed.
[[nodiscard]] PipeLine ReadLine(PipeStream& stream, const Base::Deadline& deadline);

// The text's UTF-8 bytes and one line feed, then a flush.
[[nodiscard]] PipeStatus WriteLine(PipeStream& stream, std::string_view text, const Base::Deadline& deadline);

[[nodiscard]] std::uint32_t ClientProcessId(PipeServerEnd& end);

// One whole exchange within `timeout`, the wait for a free instance included. With
// verifyServer, a server that is not the running service is refused with a warning and the
// request is never written. None for every failure of the exchange.
[[nodiscard]] std::optional<Api::IpcResponse> Call(const Api::IpcRequest& request, bool verifyServer,
                                                    std::chrono::milliseconds timeout);
// The same within a deadline whose token may also end the exchange early.
[[nodiscard]] std::optional<Api::IpcResponse> Call(const Api::IpcRequest& request, bool verifyServer,
                                                    const Base::Deadline& deadline);

}  // namespace Pipe

}  // namespace Veridane::Platform
