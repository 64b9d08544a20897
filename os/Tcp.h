#pragma once
// TCP byte streams. Every read, write and connect waits under a deadline and ends early when
// its stop token fires.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/Sync.h"

namespace Veridane::Os {

enum class NetErrorKind {
    TimedOut,             // the deadline passed
    Stopped,              // the deadline's token fired
    HostNotFound,         // the name does not resolve (Windows socket error 11001)
    Refused,              // nobody listens at the address
    Unreachable,          // no route to the network or host
    Reset,                // the peer reset or dropped the connection
    TlsFailed,            // the TLS handshake or record layer failed
    CertificateRejected,  // the server's certificate does not validate for the host name
    Other,
};

struct NetError {
    NetErrorKind Kind = NetErrorKind::Other;
    std::string Message;
    int Code = 0;  // the system's error code, when there was one
};

// Result of a read or write: bytes moved, or an error. A read of 0 bytes without an error is
// the orderly end of the stream.
struct IoResult {
    std::size_t Bytes = 0;
    std::optional<NetError> Error;
    bool Ok() const { return !Error; }
};

// A connected, bidirectional stream of bytes (a TCP socket, or TLS over one).
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads at most buffer.size() bytes, waiting until at least one is available.
    [[nodiscard]] virtual IoResult Read(std::span<char> buffer, const Base::Deadline& deadline) = 0;
    // Writes all of the bytes.
    [[nodiscard]] virtual IoResult Write(std::span<const char> bytes, const Base::Deadline& deadline) = 0;
};

struct ConnectResult {
    std::unique_ptr<ByteStream> Stream;  // set on success
    NetError Error;                      // meaningful when Stream is empty
    bool Ok() const { return Stream != nullptr; }
};

namespace Tcp {

// Resolves the host (a name or an address literal) and connects to its addresses in turn,
// IPv6 and IPv4 alike, with TCP no-delay set. The deadline spans every attempt.
[[nodiscard]] ConnectResult Connect(const std::string& host, std::uint16_t port, const Base::Deadline& deadline);

}  // namespace Tcp

}  // namespace Veridane::Os
