#pragma once
// TLS client over a connected byte stream: Schannel in the Windows build, OpenSSL natively.
// The server's certificate is always validated against the system's trusted roots and the
// given host name; there is no way to turn that off.
#include <memory>
#include <string>

#include "base/Sync.h"
#include "os/Tcp.h"

namespace Veridane::Platform::Tls {

// Performs the handshake over `stream` with `host` as the server name (SNI) and as the name
// the certificate must carry. On success the returned stream owns `stream`.
[[nodiscard]] ConnectResult Handshake(std::unique_ptr<ByteStream> stream, const std::string& host,
                                      const Core::Deadline& deadline);

}  // namespace Veridane::Platform::Tls
