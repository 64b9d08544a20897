/*
 * A UDP socket over Winsock whose handles sit in State. Open creates a socket that child processes
 * do not inherit and binds its FD_READ to a manual-reset event with WSAEventSelect, which also
 * makes it non-blocking; Bind opens one and binds it to a local address. Receive tries recvfrom
 * and, when nothing waits, sleeps on the event for the deadline's remaining time, with waits
 * capped at UdpStopPollMilliseconds. Nothing wakes that wait on a stop, so a stop is noticed only
 * when the loop checks again. Open and Bind give nullopt on any failure, with no reason.
 */
#include <windows.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>

#include "os/SocketAddress.h"
#include "os/Udp.h"
#include "os/windows/Unique.h"
#include "os/windows/Wide.h"
#include "os/windows/Winsock.h"

namespace Veridane::Os {

namespace {

using Windows::UniqueHandle;
using Windows::UniqueSocket;

// Only connection resets and unreachable networks or hosts get their own kind; the message is the
// given operation name and the system text.
NetError SocketError(const char* what, int code) {
    NetErrorKind kind = NetErrorKind::Other;
    if (code == WSAECONNRESET) kind = NetErrorKind::Reset;
    else if (code == WSAENETUNREACH || code == WSAEHOSTUNREACH) kind = NetErrorKind::Unreachable;
    return {kind, std::string(what) + ": " + Windows::ErrorText(static_cast<DWORD>(code)), code};
}

}  // namespace

struct UdpSocket::State {
    UniqueSocket Socket;
    // Signalled when a datagram waits; the socket is non-blocking once tied to it.
    UniqueHandle Readable;
};

UdpSocket::UdpSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}
UdpSocket::UdpSocket(UdpSocket&& other) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept = default;
UdpSocket::~UdpSocket() = default;

// Any failure returns nullopt; the partly built State then closes whatever it already holds.
std::optional<UdpSocket> UdpSocket::Open(bool v6) {
    if (!Windows::EnsureWinsock()) return std::nullopt;
    auto state = std::make_unique<State>();
    state->Socket = UniqueSocket(WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    state->Readable = UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!state->Socket || !state->Readable) return std::nullopt;
    if (WSAEventSelect(state->Socket.get(), state->Readable.get(), FD_READ) != 0) return std::nullopt;
    return UdpSocket(std::move(state));
}

// The family follows local.V6; port 0 lets the system choose one, which LocalPort reads back.
std::optional<UdpSocket> UdpSocket::Bind(const IpAddress& local, std::uint16_t port) {
    auto socket = Open(local.V6);
    if (!socket) return std::nullopt;
    sockaddr_storage address;
    auto length = static_cast<int>(SocketAddress::ToSockaddr(local, port, address));
    if (::bind(socket->state_->Socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return std::nullopt;
    return socket;
}

std::uint16_t UdpSocket::LocalPort() const {
    sockaddr_storage address{};
    int length = sizeof address;
    // Returns 0 when the socket's address cannot be read, such as before it is bound.
    if (::getsockname(state_->Socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    IpAddress ignored;
    std::uint16_t port = 0;
    SocketAddress::FromSockaddr(address, ignored, port);
    return port;
}

// Sends one datagram; its size is passed as an int.
std::optional<NetError> UdpSocket::SendTo(const IpAddress& to, std::uint16_t port,
                                          std::span<const std::uint8_t> bytes) {
    sockaddr_storage address;
    auto length = static_cast<int>(SocketAddress::ToSockaddr(to, port, address));
    int sent = ::sendto(state_->Socket.get(), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                        0, reinterpret_cast<sockaddr*>(&address), length);
    if (sent == SOCKET_ERROR) return SocketError("sendto", WSAGetLastError());
    return std::nullopt;
}

UdpReceiveResult UdpSocket::Receive(const Base::Deadline& deadline) {
    // 64 KiB holds any UDP payload, so a datagram is never cut short by this buffer.
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
        // A stop is checked before expiry, so a cancelled token reports Stopped even when the time
        // is also up.
        if (deadline.Stopped()) return {std::nullopt, NetError{NetErrorKind::Stopped, "stopped"}};
        if (deadline.Expired()) return {std::nullopt, NetError{NetErrorKind::TimedOut, "timed out"}};
        sockaddr_storage from{};
        int length = sizeof from;
        int n = ::recvfrom(state_->Socket.get(), reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()),
                           0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n != SOCKET_ERROR) {
            Datagram datagram;
            datagram.Bytes.assign(buffer.begin(), buffer.begin() + n);
            SocketAddress::FromSockaddr(from, datagram.From, datagram.FromPort);
            return {std::move(datagram), std::nullopt};
        }
        int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK) return {std::nullopt, SocketError("recvfrom", error)};
        // The wait is capped so that a stop is seen within UdpStopPollMilliseconds even though
        // nothing sets the event on a stop.
        DWORD wait = static_cast<DWORD>(deadline.RemainingMilliseconds(UdpStopPollMilliseconds));
        DWORD result = WaitForSingleObject(state_->Readable.get(), wait);
        // A timeout leaves the event alone and the loop checks the deadline again.
        if (result == WAIT_OBJECT_0) {
            // Clears the recorded network events and the event with them.
            WSANETWORKEVENTS events;
            // Without this the manual-reset event stays signalled and each following wait returns
            // at once.
            WSAEnumNetworkEvents(state_->Socket.get(), state_->Readable.get(), &events);
        } else if (result == WAIT_FAILED) {
            return {std::nullopt, SocketError("WaitForSingleObject", static_cast<int>(GetLastError()))};
        }
    }
}

}  // namespace Veridane::Os
