/*
 * Opens TCP connections: Connect resolves the host, ConnectOne tries each address with a
 * non-blocking connect, and the result is a SocketStream whose reads, writes and connect wait in
 * poll under the caller's deadline. An eventfd paired with each socket lets a stop request on the
 * deadline's token wake a waiting poll at once. errno values become NetError through FromErrno.
 */
#include "os/Tcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "os/Resolver.h"
#include "os/SocketAddress.h"

namespace Veridane::Os {

namespace {

NetError FromErrno(int error) {
    NetErrorKind kind = NetErrorKind::Other;
    switch (error) {
        case ECONNREFUSED: kind = NetErrorKind::Refused; break;
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case EHOSTDOWN: kind = NetErrorKind::Unreachable; break;
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
        // A kernel timeout counts as Reset, kept apart from TimedOut, which DeadlineError gives
        // when the caller's deadline ends.
        case ETIMEDOUT: kind = NetErrorKind::Reset; break;
        default: break;
    }
    return {kind, std::generic_category().message(error), error};
}

NetError DeadlineError(const Base::Deadline& deadline) {
    if (deadline.Stopped()) return {NetErrorKind::Stopped, "The operation was cancelled."};
    return {NetErrorKind::TimedOut, "The operation timed out."};
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Move-only: the source is left at -1 so only one Fd closes the descriptor.
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// A non-blocking socket whose waits end early through an eventfd poked by the stop token.
class SocketStream final : public ByteStream {
public:
    SocketStream(Fd socket, Fd wake) : socket_(std::move(socket)), wake_(std::move(wake)) {}

    IoResult Read(std::span<char> buffer, const Base::Deadline& deadline) override {
        for (;;) {
            ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
            // 0 means the peer closed in order; it comes back as zero bytes with no error.
            if (n >= 0) return {static_cast<std::size_t>(n), std::nullopt};
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, FromErrno(errno)};
            if (auto error = WaitFor(POLLIN, deadline)) return {0, error};
        }
    }

    IoResult Write(std::span<const char> bytes, const Base::Deadline& deadline) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns writing to a closed peer into an EPIPE error instead of a signal;
            // on any error the bytes already sent are reported in done.
            ssize_t n = ::send(socket_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return {done, FromErrno(errno)};
            if (auto error = WaitFor(POLLOUT, deadline)) return {done, error};
        }
        return {done, std::nullopt};
    }

    // Waits until the socket is ready for `events`; an error when the deadline ends first.
    std::optional<NetError> WaitFor(short events, const Base::Deadline& deadline) {
        // While this wait runs, a stop request writes 1 to the eventfd, making it readable and
        // ending poll; if stop was already requested, the callback runs during construction.
        std::stop_callback poke(deadline.Token(), [this] {
            std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
        });
        for (;;) {
            if (deadline.Over()) return DeadlineError(deadline);
            pollfd fds[2] = {{socket_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
            int n = ::poll(fds, 2, deadline.RemainingMilliseconds(60'000));
            if (n < 0) {
                if (errno == EINTR) continue;
                return FromErrno(errno);
            }
            // The eventfd counter is read back to zero so it does not wake later polls; the loop
            // then rechecks the deadline.
            if (fds[1].revents) {
                std::uint64_t count;
                [[maybe_unused]] auto drained = ::read(wake_.get(), &count, sizeof count);
            }
            // Any event on the socket ends the wait, error and hang-up included; the following
            // recv, send or SO_ERROR check reports the failure.
            if (fds[0].revents) return std::nullopt;
        }
    }

    int Socket() const { return socket_.get(); }

private:
    Fd socket_;
    Fd wake_;
};

ConnectResult ConnectOne(const IpAddress& address, std::uint16_t port, const Base::Deadline& deadline) {
    sockaddr_storage storage{};
    auto length = static_cast<socklen_t>(SocketAddress::ToSockaddr(address, port, storage));
    Fd socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!socket) return {nullptr, FromErrno(errno)};
    int one = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) return {nullptr, FromErrno(errno)};
    // The stream is built before connect so its WaitFor, with the eventfd, can wait for the
    // connection to finish.
    auto stream = std::make_unique<SocketStream>(std::move(socket), std::move(wake));
    if (::connect(stream->Socket(), reinterpret_cast<sockaddr*>(&storage), length) == 0) return {std::move(stream), {}};
    if (errno != EINPROGRESS) return {nullptr, FromErrno(errno)};
    if (auto error = stream->WaitFor(POLLOUT, deadline)) return {nullptr, *error};
    // After POLLOUT, SO_ERROR holds the outcome of the non-blocking connect: 0 for success,
    // otherwise the errno it failed with.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(stream->Socket(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return {nullptr, FromErrno(error)};
    return {std::move(stream), {}};
}

}  // namespace

ConnectResult Tcp::Connect(const std::string& host, std::uint16_t port, const Base::Deadline& deadline) {
    ResolveResult resolved = Resolver::Resolve(host, deadline);
    if (!resolved.Ok()) return {nullptr, *resolved.Error};
    // This error remains only when the address list is empty.
    ConnectResult last{nullptr, {NetErrorKind::Unreachable, "The host has no address."}};
    for (const IpAddress& address : resolved.Addresses) {
        last = ConnectOne(address, port, deadline);
        if (last.Ok()) break;
        // After a failed attempt with the deadline over, the deadline's error replaces the
        // address's; otherwise the last address's failure is returned.
        if (deadline.Over()) return {nullptr, DeadlineError(deadline)};
    }
    return last;
}

}  // namespace Veridane::Os
