#include "platform/windows/PipeEnds.h"

#include <windows.h>

#include <array>
#include <climits>
#include <stop_token>
#include <string>
#include <vector>

#include "os/windows/Wide.h"
#include "platform/windows/Native.h"

namespace Veridane::Platform::Windows {

namespace {

UniqueHandle NewEvent() {
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) throw std::bad_alloc();
    return UniqueHandle(event);
}

PipeError Failure(DWORD code) {
    PipeErrorKind kind = code == ERROR_ACCESS_DENIED ? PipeErrorKind::AccessDenied : PipeErrorKind::Io;
    return PipeError(kind, ErrorText(code) + " (error " + std::to_string(code) + ")", code);
}

PipeError Ended(const Core::Deadline& deadline) {
    if (deadline.Stopped()) return PipeError(PipeErrorKind::Stopped, "The pipe operation was cancelled.");
    return PipeError(PipeErrorKind::TimedOut, "The pipe operation timed out.");
}

// The other end has let go: for a read, the end of the stream.
bool IsClosed(DWORD code) {
    return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA;
}

DWORD WaitMilliseconds(const Core::Deadline& deadline) {
    if (!deadline.At()) return INFINITE;
    return static_cast<DWORD>(deadline.RemainingMilliseconds(INT_MAX));
}

// A connect that ended: a client that opened its end between creation and the connect counts.
PipeStatus ConnectOutcome(DWORD error) {
    if (error == 0 || error == ERROR_PIPE_CONNECTED) return std::nullopt;
    return Failure(error);
}

}  // namespace

std::optional<std::size_t> WaitForAny(std::span<const HANDLE> events, HANDLE cancel, const Core::Deadline& deadline) {
    if (deadline.Over()) return std::nullopt;
    std::vector<HANDLE> handles(events.begin(), events.end());
    handles.push_back(cancel);
    auto count = static_cast<DWORD>(handles.size());
    std::optional<std::size_t> set;
    {
        std::stop_callback wake(deadline.Token(), [cancel] { ::SetEvent(cancel); });
        for (;;) {
            DWORD waited = ::WaitForMultipleObjects(count, handles.data(), FALSE, WaitMilliseconds(deadline));
            if (waited >= WAIT_OBJECT_0 && waited < WAIT_OBJECT_0 + count - 1) {
                set = waited - WAIT_OBJECT_0;
                break;
            }
            // A wait of at most INT_MAX ms can end before a longer limit; go on waiting then.
            if (deadline.Over() || waited == WAIT_FAILED) break;
        }
    }
    // Only a fired token sets the event, and the callback is over once `wake` is gone.
    if (deadline.Stopped()) ::ResetEvent(cancel);
    return set;
}

OverlappedPipe::OverlappedPipe(UniqueFile handle)
    : handle_(std::move(handle)), done_(NewEvent()), cancel_(NewEvent()) {}

OverlappedPipe::~OverlappedPipe() {
    if (!connecting_) return;
    ::CancelIoEx(handle_.get(), &connect_);
    DWORD bytes = 0;
    (void)::GetOverlappedResult(handle_.get(), &connect_, &bytes, TRUE);
}

template <class Start>
OverlappedPipe::Outcome OverlappedPipe::Run(Start start, const Core::Deadline& deadline) {
    if (deadline.Over()) return {0, 0, true};
    // The system resets the event as the operation starts.
    OVERLAPPED overlapped{};
    overlapped.hEvent = done_.get();
    bool cancelled = false;
    if (!start(&overlapped)) {
        DWORD error = ::GetLastError();
        if (error != ERROR_IO_PENDING) return {0, error, false};
        HANDLE done = done_.get();
        cancelled = !WaitForAny(std::span<const HANDLE>(&done, 1), cancel_.get(), deadline);
        if (cancelled) ::CancelIoEx(handle_.get(), &overlapped);
    }
    // The operation must be over before `overlapped` goes out of scope, cancelled or not. One
    // that completed at once needs no wait at all.
    DWORD bytes = 0;
    if (::GetOverlappedResult(handle_.get(), &overlapped, &bytes, TRUE)) return {bytes, 0, false};
    DWORD error = ::GetLastError();
    if (error == ERROR_OPERATION_ABORTED && cancelled) return {0, 0, true};
    return {0, error, false};
}

PipeIo OverlappedPipe::Read(std::span<char> buffer, const Core::Deadline& deadline) {
    DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    Outcome outcome = Run(
        [&](OVERLAPPED* overlapped) { return ::ReadFile(handle_.get(), buffer.data(), size, nullptr, overlapped); },
        deadline);
    if (outcome.Cancelled) return {0, Ended(deadline)};
    if (outcome.Error == 0) return {outcome.Bytes, std::nullopt};
    if (IsClosed(outcome.Error)) return {0, std::nullopt};
    return {0, Failure(outcome.Error)};
}

PipeIo OverlappedPipe::Write(std::span<const char> bytes, const Core::Deadline& deadline) {
    std::size_t total = 0;
    while (total < bytes.size()) {
        DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - total, 1u << 30));
        const char* from = bytes.data() + total;
        Outcome outcome = Run(
            [&](OVERLAPPED* overlapped) { return ::WriteFile(handle_.get(), from, size, nullptr, overlapped); },
            deadline);
        if (outcome.Cancelled) return {total, Ended(deadline)};
        if (outcome.Error != 0) return {total, Failure(outcome.Error)};
        total += outcome.Bytes;
    }
    return {total, std::nullopt};
}

std::optional<PipeStatus> OverlappedPipe::BeginConnect() {
    if (connecting_) return std::nullopt;
    connect_ = OVERLAPPED{};
    connect_.hEvent = done_.get();
    if (::ConnectNamedPipe(handle_.get(), &connect_)) return PipeStatus{};
    DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) return ConnectOutcome(error);
    connecting_ = true;
    return std::nullopt;
}

PipeStatus OverlappedPipe::EndConnect() {
    connecting_ = false;
    DWORD bytes = 0;
    if (::GetOverlappedResult(handle_.get(), &connect_, &bytes, TRUE)) return std::nullopt;
    return ConnectOutcome(::GetLastError());
}

// Writes complete into the pipe's own buffer; nothing is held back on this side.
PipeStatus ServerPipeEnd::Flush(const Core::Deadline&) { return std::nullopt; }

PipeStatus ServerPipeEnd::WaitForClient(const Core::Deadline& deadline) {
    PipeServerEnd* self = this;
    return Platform::Pipe::WaitForClients(std::span<PipeServerEnd* const>(&self, 1), deadline).Error;
}

PipeStatus ServerPipeEnd::Drain(const Core::Deadline& deadline) {
    // The client closes its end once it has read the reply; anything more it sends is not
    // this exchange's. FlushFileBuffers would wait the same way, but without a limit.
    std::array<char, Pipe::ReadChunk> scratch;
    for (;;) {
        PipeIo read = pipe_.Read(scratch, deadline);
        if (!read.Ok()) return std::move(read.Error);
        if (read.Bytes == 0) return std::nullopt;
    }
}

std::uint32_t ServerPipeEnd::ClientProcessId() {
    ULONG id = 0;
    try {
        if (!Native::GetNamedPipeClientProcessId(pipe_.Handle(), &id)) return 0;
    } catch (const Native::MissingBinding&) {
        return 0;
    }
    return id;
}

PipeStatus ClientPipeEnd::Flush(const Core::Deadline&) { return std::nullopt; }

std::optional<std::uint32_t> ClientPipeEnd::ServerProcessId() {
    ULONG id = 0;
    try {
        if (!Native::GetNamedPipeServerProcessId(pipe_.Handle(), &id)) return std::nullopt;
    } catch (const Native::MissingBinding&) {
        return std::nullopt;
    }
    return id;
}

}  // namespace Veridane::Platform::Windows
