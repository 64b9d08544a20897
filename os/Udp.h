#pragma once
// UDP datagrams. A receive waits under a deadline and ends early when its stop token fires.
// The token is looked at between short waits rather than through a stop callback: with this
// toolchain's library a stop callback's destructor can block for good when another thread ran
// the callback (GCC bug 104928, a lost semaphore wake-up).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/Sync.h"
#include "os/Resolver.h"
#include "os/Tcp.h"

namespace Veridane::Os {

struct Datagram {
    std::vector<std::uint8_t> Bytes;
    IpAddress From;
    std::uint16_t FromPort = 0;
};

struct UdpReceiveResult {
    std::optional<Os::Datagram> Datagram;  // set on success
    std::optional<NetError> Error;               // TimedOut, Stopped or a socket failure
    bool Ok() const { return !Error; }
};

// How long a receive waits at most before it looks at its stop token again.
inline constexpr int UdpStopPollMilliseconds = 50;

class UdpSocket {
public:
    // A socket of the IPv4 or IPv6 family; the system picks its local port at the first send.
    // None when no socket could be made.
    [[nodiscard]] static std::optional<UdpSocket> Open(bool v6);
    // A socket bound to a local address and port (0: any free port), for answering.
    [[nodiscard]] static std::optional<UdpSocket> Bind(const IpAddress& local, std::uint16_t port);

    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    ~UdpSocket();

    // The bound local port; 0 before the first send of an unbound socket.
    std::uint16_t LocalPort() const;
    // Sends one datagram; the error when it could not be sent.
    [[nodiscard]] std::optional<NetError> SendTo(const IpAddress& to, std::uint16_t port,
                                                 std::span<const std::uint8_t> bytes);
    // The next datagram from any sender.
    [[nodiscard]] UdpReceiveResult Receive(const Base::Deadline& deadline);

    struct State;

private:
    explicit UdpSocket(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace Veridane::Os
