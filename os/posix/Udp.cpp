/*
 * Wraps a POSIX datagram socket whose descriptor lives in a heap State, so moving a UdpSocket
 * carries the descriptor with it and destroying it closes the descriptor. Open creates an IPv4 or
 * IPv6 socket, and Bind opens one of the local address's family and binds it. SendTo sends one
 * datagram and retries on EINTR. Receive alternates poll and a non-blocking recvfrom until a
 * datagram arrives or the deadline is stopped or expires. Failing system calls become NetError
 * values through SocketError, which picks the kind from errno.
 */
#include "os/Udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "os/SocketAddress.h"

namespace Veridane::Os {

namespace {

// Sole owner of a descriptor, where -1 means none; a move leaves the source at -1, so only one
// object ever closes a given descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // The self-move check matters because Reset would otherwise close the very descriptor about to
    // be taken back.
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { Reset(); }
    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// Maps errno to a kind: ECONNREFUSED gives Refused, ENETUNREACH or EHOSTUNREACH gives Unreachable,
// and everything else gives Other; the message is the operation name, a colon and strerror's text.
NetError SocketError(const char* what, int code) {
    NetErrorKind kind = NetErrorKind::Other;
    if (code == ECONNREFUSED) kind = NetErrorKind::Refused;
    else if (code == ENETUNREACH || code == EHOSTUNREACH) kind = NetErrorKind::Unreachable;
    return {kind, std::string(what) + ": " + std::strerror(code), code};
}

}  // namespace

struct UdpSocket::State {
    Fd Socket;
};

UdpSocket::UdpSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}
UdpSocket::UdpSocket(UdpSocket&& other) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept = default;
UdpSocket::~UdpSocket() = default;

std::optional<UdpSocket> UdpSocket::Open(bool v6) {
    auto state = std::make_unique<State>();
    // SOCK_CLOEXEC keeps the descriptor out of programs started by exec; a failed socket() returns
    // -1, which leaves the Fd empty so the check below yields nullopt.
    state->Socket = Fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!state->Socket) return std::nullopt;
    return UdpSocket(std::move(state));
}

std::optional<UdpSocket> UdpSocket::Bind(const IpAddress& local, std::uint16_t port) {
    auto socket = Open(local.V6);
    if (!socket) return std::nullopt;
    sockaddr_storage address;
    // ToSockaddr fills the storage and returns the address length that bind needs for this family.
    auto length = static_cast<socklen_t>(SocketAddress::ToSockaddr(local, port, address));
    // On failure the optional is destroyed, which closes the descriptor; errno is not reported.
    if (::bind(socket->state_->Socket.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return std::nullopt;
    return socket;
}

std::uint16_t UdpSocket::LocalPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // A getsockname failure is reported as port 0; the address itself is discarded.
    if (::getsockname(state_->Socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    IpAddress ignored;
    std::uint16_t port = 0;
    SocketAddress::FromSockaddr(address, ignored, port);
    return port;
}

std::optional<NetError> UdpSocket::SendTo(const IpAddress& to, std::uint16_t port,
                                          std::span<const std::uint8_t> bytes) {
    sockaddr_storage address;
    auto length = static_cast<socklen_t>(SocketAddress::ToSockaddr(to, port, address));
    while (true) {
        ssize_t sent = ::sendto(state_->Socket.Get(), bytes.data(), bytes.size(), 0,
                                reinterpret_cast<sockaddr*>(&address), length);
        // A datagram is sent whole or not at all, so any non-negative count means success.
        if (sent >= 0) return std::nullopt;
        if (errno != EINTR) return SocketError("sendto", errno);
    }
}

UdpReceiveResult UdpSocket::Receive(const Base::Deadline& deadline) {
    // 65536 bytes holds any UDP datagram; the buffer is allocated once per call and reused on
    // every retry.
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
        // Stopped is checked before Expired, so a stop is reported as Stopped even once the
        // deadline has also passed.
        if (deadline.Stopped()) return {std::nullopt, NetError{NetErrorKind::Stopped, "stopped"}};
        if (deadline.Expired()) return {std::nullopt, NetError{NetErrorKind::TimedOut, "timed out"}};
        pollfd fd = {state_->Socket.Get(), POLLIN, 0};
        // A poll timeout (ready == 0) loops back, so both deadline checks run again before the
        // next wait.
        int ready = ::poll(&fd, 1, deadline.RemainingMilliseconds(UdpStopPollMilliseconds));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return {std::nullopt, SocketError("poll", errno)};
        }
        if (ready == 0) continue;
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        // MSG_DONTWAIT means that if poll reported data that is gone by now (EAGAIN), the loop
        // returns to the deadline checks instead of blocking.
        ssize_t n = ::recvfrom(state_->Socket.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return {std::nullopt, SocketError("recvfrom", errno)};
        }
        Datagram datagram;
        // Only the n received bytes are copied; a zero-length datagram yields empty Bytes.
        datagram.Bytes.assign(buffer.begin(), buffer.begin() + n);
        SocketAddress::FromSockaddr(from, datagram.From, datagram.FromPort);
        return {std::move(datagram), std::nullopt};
    }
}

}  // namespace Veridane::Os
