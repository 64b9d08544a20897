#pragma once
// TLS client over a connected byte stream: Schannel in the Windows build, OpenSSL natively.
// The server's certificate is always validated against the system's trusted roots and the
// given host name, on every connection; there is no way to turn that off. Sessions are kept for
// the process per server name, so that a new connection resumes an earlier one's session where
// the system's TLS library can.
#include <memory>
#include <string>

#include "base/Sync.h"
#include "os/Tcp.h"

namespace Veridane::Os::Tls {

// Performs the handshake over `stream` with `host` as the server name (SNI) and as the name
// the certificate must carry. On success the returned stream owns `stream`.
[[nodiscard]] ConnectResult Handshake(std::unique_ptr<ByteStream> stream, const std::string& host,
                                      const Base::Deadline& deadline);

// The versions offered: "TLS 1.3 and 1.2", or "TLS 1.2" where the system knows no TLS 1.3
// ("none yet" before the first handshake).
[[nodiscard]] std::string Offered();

}  // namespace Veridane::Os::Tls
