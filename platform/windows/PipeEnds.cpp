#include "platform/windows/PipeEnds.h"

#include <windows.h>

#include <array>
#include <climits>
#include <memory>
#include <new>
#include <optional>
#include <stop_token>
#include <string>

#include "os/windows/Wide.h"
#include "platform/windows/Native.h"

namespace Veridane::Platform::Windows {

namespace {

Os::Windows::UniqueHandle NewEvent() {
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) throw std::bad_alloc();
    return Os::Windows::UniqueHandle(event);
}

// The events a thread's operations wait on, each made at the thread's first wait that needs it
// and kept for its next ones: an operation is over before its thread can start another, so the
// event is free again whenever the thread is not waiting. The cancel event serves only a wait
// whose token can fire. They are the thread's fiber-local data, which the system hands to the
// slot's callback as the thread ends, and are closed then.
struct ThreadEvents {
    Os::Windows::UniqueHandle Done;
    Os::Windows::UniqueHandle Cancel;
};

void NTAPI CloseThreadEvents(void* events) { delete static_cast<ThreadEvents*>(events); }

DWORD EventsSlot() {
    static const DWORD slot = [] {
        DWORD allocated = ::FlsAlloc(CloseThreadEvents);
        if (allocated == FLS_OUT_OF_INDEXES) throw std::bad_alloc();
        return allocated;
    }();
    return slot;
}

HANDLE Kept(Os::Windows::UniqueHandle ThreadEvents::*which) {
    DWORD slot = EventsSlot();
    auto* events = static_cast<ThreadEvents*>(::FlsGetValue(slot));
    if (!events) {
        auto made = std::make_unique<ThreadEvents>();
        if (!::FlsSetValue(slot, made.get())) throw std::bad_alloc();
        events = made.release();
    }
    Os::Windows::UniqueHandle& event = events->*which;
    if (!event) event = NewEvent();
    return event.get();
}

PipeError Failure(DWORD code) {
    PipeErrorKind kind = code == ERROR_ACCESS_DENIED ? PipeErrorKind::AccessDenied : PipeErrorKind::Io;
    return PipeError(kind, Os::Windows::ErrorText(code) + " (error " + std::to_string(code) + ")", code);
}

PipeError Ended(const Base::Deadline& deadline) {
    if (deadline.Stopped()) return PipeError(PipeErrorKind::Stopped, "The pipe operation was cancelled.");
    return PipeError(PipeErrorKind::TimedOut, "The pipe operation timed out.");
}

DWORD WaitMilliseconds(const Base::Deadline& deadline) {
    if (!deadline.At()) return INFINITE;
    return static_cast<DWORD>(deadline.RemainingMilliseconds(INT_MAX));
}

struct Signal {
    HANDLE Event;
    void operator()() const noexcept { ::SetEvent(Event); }
};

// Waits until `done` is set: false when the deadline passed or its token fired first. A token
// that can fire sets the thread's cancel event when it does, which is left unset again.
bool WaitFor(HANDLE done, const Base::Deadline& deadline) {
    if (deadline.Over()) return false;
    HANDLE cancel = deadline.Token().stop_possible() ? Kept(&ThreadEvents::Cancel) : nullptr;
    HANDLE handles[] = {done, cancel};
    DWORD count = cancel ? 2 : 1;
    bool set = false;
    {
        std::optional<std::stop_callback<Signal>> wake;
        if (cancel) wake.emplace(deadline.Token(), Signal{cancel});
        for (;;) {
            DWORD waited = ::WaitForMultipleObjects(count, handles, FALSE, WaitMilliseconds(deadline));
            if (waited == WAIT_OBJECT_0) {
                set = true;
                break;
            }
            // A wait of at most INT_MAX ms can end before a longer limit; go on waiting then.
            if (deadline.Over() || waited == WAIT_FAILED) break;
        }
    }
    // Only a fired token sets the event, and the callback is over once `wake` is gone.
    if (cancel && deadline.Stopped()) ::ResetEvent(cancel);
    return set;
}

}  // namespace

bool IsClosed(DWORD code) {
    return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA;
}

std::uint32_t ClientProcessIdOf(HANDLE serverEnd) {
    ULONG id = 0;
    try {
        if (!Native::GetNamedPipeClientProcessId(serverEnd, &id)) return 0;
    } catch (const Native::MissingBinding&) {
        return 0;
    }
    return id;
}

OverlappedPipe::OverlappedPipe(Os::Windows::UniqueFile handle) : handle_(std::move(handle)) {}

template <class Start>
OverlappedPipe::Outcome OverlappedPipe::Run(Start start, const Base::Deadline& deadline) {
    if (deadline.Over()) return {0, 0, true};
    // The system resets the event as the operation starts.
    HANDLE done = Kept(&ThreadEvents::Done);
    OVERLAPPED overlapped{};
    overlapped.hEvent = done;
    bool cancelled = false;
    if (!start(&overlapped)) {
        DWORD error = ::GetLastError();
        if (error != ERROR_IO_PENDING) return {0, error, false};
        cancelled = !WaitFor(done, deadline);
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

PipeIo OverlappedPipe::Read(std::span<char> buffer, const Base::Deadline& deadline) {
    DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    Outcome outcome = Run(
        [&](OVERLAPPED* overlapped) { return ::ReadFile(handle_.get(), buffer.data(), size, nullptr, overlapped); },
        deadline);
    if (outcome.Cancelled) return {0, Ended(deadline)};
    if (outcome.Error == 0) return {outcome.Bytes, std::nullopt};
    if (IsClosed(outcome.Error)) return {0, std::nullopt};
    return {0, Failure(outcome.Error)};
}

PipeIo OverlappedPipe::Write(std::span<const char> bytes, const Base::Deadline& deadline) {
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

PipeStatus OverlappedPipe::Connect(const Base::Deadline& deadline) {
    Outcome outcome = Run([&](OVERLAPPED* overlapped) { return ::ConnectNamedPipe(handle_.get(), overlapped); },
                          deadline);
    if (outcome.Cancelled) return Ended(deadline);
    // A client that opened its end between creation and this call counts.
    if (outcome.Error == 0 || outcome.Error == ERROR_PIPE_CONNECTED) return std::nullopt;
    return Failure(outcome.Error);
}

// Writes complete into the pipe's own buffer; nothing is held back on this side.
PipeStatus ServerPipeEnd::Flush(const Base::Deadline&) { return std::nullopt; }

PipeStatus ServerPipeEnd::Drain(const Base::Deadline& deadline) {
    // The client closes its end once it has read the reply; anything more it sends is not
    // this exchange's. FlushFileBuffers would wait the same way, but without a limit.
    std::array<char, Pipe::ReadChunk> scratch;
    for (;;) {
        PipeIo read = pipe_.Read(scratch, deadline);
        if (!read.Ok()) return std::move(read.Error);
        if (read.Bytes == 0) return std::nullopt;
    }
}

PipeStatus ClientPipeEnd::Flush(const Base::Deadline&) { return std::nullopt; }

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
