// The listener's port on Windows: one completion port for every server end, with overlapped
// operations whose successes at once bring no packet.
#include "platform/PipePort.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <system_error>

#include "platform/windows/PipeEnds.h"

namespace Veridane::Platform {

namespace {

using Os::Windows::UniqueFile;
using Os::Windows::UniqueHandle;

PipeOutcome Outcome(DWORD bytes, DWORD error) {
    if (error == 0) return {PipeOutcome::Kind::Done, bytes};
    return {Windows::IsClosed(error) ? PipeOutcome::Kind::Closed : PipeOutcome::Kind::Failed, bytes};
}

class CompletionEnd final : public PortEnd {
public:
    CompletionEnd(UniqueFile handle, HANDLE port, void* key, bool skipsPort)
        : handle_(std::move(handle)), port_(port), key_(key), skipsPort_(skipsPort) {}

    PipeStarted Connect() override {
        OVERLAPPED& op = Op(PipeSlot::Read);
        BOOL done = ::ConnectNamedPipe(handle_.get(), &op);
        // A client that opened its end before the connect: no packet comes.
        if (!done && ::GetLastError() == ERROR_PIPE_CONNECTED) return PipeOutcome{};
        return Started(PipeSlot::Read, done);
    }
    PipeStarted Read(std::span<char> buffer) override {
        OVERLAPPED& op = Op(PipeSlot::Read);
        return Started(PipeSlot::Read,
                       ::ReadFile(handle_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &op));
    }
    PipeStarted Write(std::span<const char> bytes) override {
        OVERLAPPED& op = Op(PipeSlot::Write);
        return Started(PipeSlot::Write,
                       ::WriteFile(handle_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &op));
    }
    void Cancel(PipeSlot slot) override { ::CancelIoEx(handle_.get(), &ops_[Index(slot)]); }
    bool Post(PipeSlot slot) override {
        return ::PostQueuedCompletionStatus(port_, 0, reinterpret_cast<ULONG_PTR>(this), &ops_[Index(slot)]) != FALSE;
    }
    bool Disconnect() override { return ::DisconnectNamedPipe(handle_.get()) != FALSE; }
    bool Finished(PipeSlot slot) override { return HasOverlappedIoCompleted(&ops_[Index(slot)]); }
    std::size_t Waiting() override { return Peek().value_or(0); }
    std::uint32_t ClientProcessId() override { return Windows::ClientProcessIdOf(handle_.get()); }
    bool ClientGone() override { return !Peek() && Windows::IsClosed(::GetLastError()); }

    void* Key() const { return key_; }
    PipeSlot SlotOf(const OVERLAPPED* op) const { return op == &ops_[1] ? PipeSlot::Write : PipeSlot::Read; }

private:
    // The bytes the client has sent that no read has taken; none when the pipe cannot be asked,
    // GetLastError telling why.
    std::optional<DWORD> Peek() {
        DWORD available = 0;
        if (!::PeekNamedPipe(handle_.get(), nullptr, 0, nullptr, &available, nullptr)) return std::nullopt;
        return available;
    }
    static int Index(PipeSlot slot) { return slot == PipeSlot::Read ? 0 : 1; }
    OVERLAPPED& Op(PipeSlot slot) {
        ops_[Index(slot)] = OVERLAPPED{};
        return ops_[Index(slot)];
    }
    PipeStarted Started(PipeSlot slot, BOOL done) {
        if (!done) {
            DWORD error = ::GetLastError();
            if (error == ERROR_IO_PENDING) return std::nullopt;
            return Outcome(0, error);
        }
        if (!skipsPort_) return std::nullopt;
        DWORD bytes = 0;
        ::GetOverlappedResult(handle_.get(), &ops_[Index(slot)], &bytes, FALSE);
        return PipeOutcome{PipeOutcome::Kind::Done, bytes};
    }

    UniqueFile handle_;
    HANDLE port_;
    void* key_;
    // A success that completes at once brings no packet.
    bool skipsPort_;
    OVERLAPPED ops_[2]{};
};

class CompletionPort final : public PipePort {
public:
    CompletionPort() : port_(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)) {
        if (!port_)
            throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateIoCompletionPort");
    }

    std::unique_ptr<PortEnd> Create(bool first, void* key, PipeStatus& error) override {
        Windows::PipeInstance created = Windows::CreatePipeInstance(first);
        if (!created.Handle) {
            error = std::move(created.Error);
            return nullptr;
        }
        HANDLE handle = created.Handle.get();
        bool skips = ::SetFileCompletionNotificationModes(
                         handle, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE) != FALSE;
        auto end = std::make_unique<CompletionEnd>(std::move(created.Handle), port_.get(), key, skips);
        // The end's own address is the completion key: a packet tells its slot by its OVERLAPPED.
        if (!::CreateIoCompletionPort(handle, port_.get(), reinterpret_cast<ULONG_PTR>(end.get()), 0)) {
            DWORD code = ::GetLastError();
            error = PipeError(PipeErrorKind::Io, "Could not watch the pipe (error " + std::to_string(code) + ")", code);
            return nullptr;
        }
        return end;
    }

    void Wake() override { ::PostQueuedCompletionStatus(port_.get(), 0, 0, nullptr); }

    PortPacket Wait(std::optional<std::chrono::milliseconds> timeout) override {
        DWORD wait = INFINITE;
        if (timeout) wait = static_cast<DWORD>(std::clamp<long long>(timeout->count(), 0, INT_MAX));
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* op = nullptr;
        // One packet at a time: a batch would ask the port once more for each, in vain when
        // packets come one by one, as they mostly do.
        BOOL done = ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &op, wait);
        if (!op) return {};
        DWORD error = done ? 0 : ::GetLastError();
        auto& end = *reinterpret_cast<CompletionEnd*>(key);
        return {end.Key(), end.SlotOf(op), Outcome(bytes, error)};
    }

private:
    UniqueHandle port_;
};

}  // namespace

std::unique_ptr<PipePort> PipePort::Open() { return std::make_unique<CompletionPort>(); }

}  // namespace Veridane::Platform
