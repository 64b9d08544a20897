/*
 * Opens TCP connections to a host name: it resolves the name, tries each address in turn, and
 * gives back a ByteStream over a non-blocking socket. The socket's network events signal an event
 * bound with WSAEventSelect, and a manual-reset wake event is set by the deadline's stop token.
 * Connect, Read and Write all block in SocketStream::Wait on these two events, so cancelling ends
 * a wait at once instead of after its timeout. Winsock error codes become NetError kinds carrying
 * the system's message and the code.
 */
#include <windows.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "os/Resolver.h"
#include "os/SocketAddress.h"
#include "os/Tcp.h"
#include "os/windows/Unique.h"
#include "os/windows/Wide.h"
#include "os/windows/Winsock.h"

namespace Veridane::Os {

namespace {

using Windows::UniqueHandle;
using Windows::UniqueSocket;
using Windows::UniqueWsaEvent;

// Codes not listed fall to Other; the message reads as the system text followed by "(error N)"
// with the decimal code, and the code is kept as the third field.
NetError FromWsa(int code) {
    NetErrorKind kind = NetErrorKind::Other;
    switch (code) {
        case WSAECONNREFUSED: kind = NetErrorKind::Refused; break;
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
        case WSAENETDOWN:
        case WSAEHOSTDOWN: kind = NetErrorKind::Unreachable; break;
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAENETRESET:
        case WSAETIMEDOUT:
        case WSAESHUTDOWN: kind = NetErrorKind::Reset; break;
        default: break;
    }
    return {kind, Windows::ErrorText(static_cast<DWORD>(code)) + " (error " + std::to_string(code) + ")", code};
}

NetError DeadlineError(const Base::Deadline& deadline) {
    // Stopped is checked first, so a cancelled token is reported as Stopped even when the time has
    // also run out.
    if (deadline.Stopped()) return {NetErrorKind::Stopped, "The operation was cancelled."};
    return {NetErrorKind::TimedOut, "The operation timed out."};
}

// A non-blocking socket whose network events signal one event; a second event, set by the
// stop token, ends a wait early.
class SocketStream final : public ByteStream {
public:
    SocketStream(UniqueSocket socket, UniqueWsaEvent network, UniqueHandle wake)
        : socket_(std::move(socket)), network_(std::move(network)), wake_(std::move(wake)) {}

    // Returns after one successful recv, which may fill only part of the buffer; 0 bytes with no
    // error means the peer closed. The size is clamped because recv takes an int.
    IoResult Read(std::span<char> buffer, const Base::Deadline& deadline) override {
        int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
        for (;;) {
            int n = ::recv(socket_.get(), buffer.data(), size, 0);
            if (n != SOCKET_ERROR) return {static_cast<std::size_t>(n), std::nullopt};
            int code = ::WSAGetLastError();
            if (code != WSAEWOULDBLOCK) return {0, FromWsa(code)};
            WSANETWORKEVENTS events;
            if (auto error = Wait(deadline, events)) return {0, error};
        }
    }

    // Keeps sending until every byte is gone; on an error it still reports how many bytes went
    // before it.
    IoResult Write(std::span<const char> bytes, const Base::Deadline& deadline) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            int size = static_cast<int>(std::min<std::size_t>(bytes.size() - done, INT_MAX));
            int n = ::send(socket_.get(), bytes.data() + done, size, 0);
            if (n != SOCKET_ERROR) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            int code = ::WSAGetLastError();
            if (code != WSAEWOULDBLOCK) return {done, FromWsa(code)};
            WSANETWORKEVENTS events;
            if (auto error = Wait(deadline, events)) return {done, error};
        }
        return {done, std::nullopt};
    }

    // Waits for the next network event (and collects it); an error when the deadline ends first.
    std::optional<NetError> Wait(const Base::Deadline& deadline, WSANETWORKEVENTS& events) {
        // Sets the wake event if the token stops while this wait runs; if the token has already
        // stopped, the callback runs in its constructor, and Over then ends the wait.
        std::stop_callback poke(deadline.Token(), [this] { ::SetEvent(wake_.get()); });
        for (;;) {
            if (deadline.Over()) return DeadlineError(deadline);
            HANDLE handles[2] = {network_.get(), wake_.get()};
            // A timeout falls through to the loop, which checks the deadline again before it waits
            // once more.
            DWORD waited = ::WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(deadline.RemainingMilliseconds(60'000)));
            if (waited == WAIT_OBJECT_0) {
                // Reading the recorded events also resets the network event, so the next wait
                // blocks until something new happens.
                if (::WSAEnumNetworkEvents(socket_.get(), network_.get(), &events) == SOCKET_ERROR)
                    return FromWsa(::WSAGetLastError());
                return std::nullopt;
            }
            if (waited == WAIT_OBJECT_0 + 1) {
                ::ResetEvent(wake_.get());
                continue;
            }
            if (waited == WAIT_FAILED) return NetError{NetErrorKind::Other, Windows::ErrorText(::GetLastError())};
        }
    }

    SOCKET Socket() const { return socket_.get(); }

private:
    UniqueSocket socket_;
    UniqueWsaEvent network_;
    UniqueHandle wake_;
};

// Makes one socket in the address's family and connects it within the deadline, giving the stream
// or a NetError. Failure to set TCP_NODELAY is ignored. On every failure path the handles close
// with their owners.
ConnectResult ConnectOne(const IpAddress& address, std::uint16_t port, const Base::Deadline& deadline) {
    sockaddr_storage storage{};
    auto length = static_cast<int>(SocketAddress::ToSockaddr(address, port, storage));
    UniqueSocket socket(::WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!socket) return {nullptr, FromWsa(::WSAGetLastError())};
    BOOL noDelay = TRUE;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    UniqueWsaEvent network(::WSACreateEvent());
    UniqueHandle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!network || !wake) return {nullptr, NetError{NetErrorKind::Other, Windows::ErrorText(::GetLastError())}};
    // Makes the socket non-blocking as well.
    if (::WSAEventSelect(socket.get(), network.get(), FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE) == SOCKET_ERROR)
        return {nullptr, FromWsa(::WSAGetLastError())};
    auto stream = std::make_unique<SocketStream>(std::move(socket), std::move(network), std::move(wake));
    if (::connect(stream->Socket(), reinterpret_cast<sockaddr*>(&storage), length) == 0) return {std::move(stream), {}};
    int code = ::WSAGetLastError();
    // A non-blocking connect reports WSAEWOULDBLOCK while it is under way; any other code is a
    // real failure.
    if (code != WSAEWOULDBLOCK) return {nullptr, FromWsa(code)};
    for (;;) {
        WSANETWORKEVENTS events{};
        if (auto error = stream->Wait(deadline, events)) return {nullptr, *error};
        // Other events are skipped until FD_CONNECT arrives, and its slot in iErrorCode tells
        // whether the connect succeeded.
        if (events.lNetworkEvents & FD_CONNECT) {
            if (int failed = events.iErrorCode[FD_CONNECT_BIT]) return {nullptr, FromWsa(failed)};
            return {std::move(stream), {}};
        }
    }
}

}  // namespace

// Each address gets the same overall deadline, not a share of it. The result is the first success,
// or the last address's failure, or "no address" when the resolver gave none. Once the deadline is
// over, the timeout or stop is reported instead of the last failure.
ConnectResult Tcp::Connect(const std::string& host, std::uint16_t port, const Base::Deadline& deadline) {
    if (!Windows::EnsureWinsock()) return {nullptr, {NetErrorKind::Other, "Winsock could not start."}};
    ResolveResult resolved = Resolver::Resolve(host, deadline);
    if (!resolved.Ok()) return {nullptr, *resolved.Error};
    ConnectResult last{nullptr, {NetErrorKind::Unreachable, "The host has no address."}};
    for (const IpAddress& address : resolved.Addresses) {
        last = ConnectOne(address, port, deadline);
        if (last.Ok()) break;
        if (deadline.Over()) return {nullptr, DeadlineError(deadline)};
    }
    return last;
}

}  // namespace Veridane::Os
