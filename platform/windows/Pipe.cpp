/*
 * Creates server instances of the agent's named pipe and opens client connections to it.
 * CreatePipeInstance turns the pipe's SDDL string into a security descriptor and passes it to
 * CreateNamedPipeW with the values from PipeCreationFor. CreateServer wraps the new handle in a
 * ServerPipeEnd. Connect keeps trying to open the pipe until its deadline: when every instance is
 * busy it waits in short slices, when the pipe does not exist yet it pauses, and any other error
 * ends it at once. Failures come back as PipeError values.
 */
#include "platform/Pipe.h"

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "os/windows/Unique.h"
#include "os/windows/Wide.h"
#include "platform/windows/Native.h"
#include "platform/windows/PipeEnds.h"

namespace Veridane::Platform::Windows {

PipeInstance CreatePipeInstance(bool first) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!Native::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            Os::Windows::Wide(Pipe::SecurityDescriptor).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        DWORD error = Native::LastError();
        return {Os::Windows::UniqueFile(), PipeError(PipeErrorKind::InvalidOperation,
                                        "Bad pipe security descriptor (" + std::to_string(error) + ")", error)};
    }
    // The descriptor must outlive the CreateNamedPipeW call, so it is freed only when this
    // function returns.
    Os::Windows::UniqueLocal owner(descriptor);

    // FALSE keeps the handle from being inherited by child processes.
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    // When first is set, creation fails if another process already holds the pipe's name.
    PipeCreation creation = PipeCreationFor(first);
    HANDLE handle = Native::CreateNamedPipeW(Os::Windows::Wide(Pipe::Path).c_str(), creation.OpenMode,
                                             creation.PipeMode, creation.MaxInstances, creation.OutBufferSize,
                                             creation.InBufferSize, creation.DefaultTimeout, &attributes);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = Native::LastError();
        return {Os::Windows::UniqueFile(),
                PipeError(PipeErrorKind::Io, "Could not create the pipe (error " + std::to_string(error) + ")", error)};
    }
    return {Os::Windows::UniqueFile(handle), std::nullopt};
}

}  // namespace Veridane::Platform::Windows

namespace Veridane::Platform::Pipe {

namespace {

using Os::Windows::UniqueFile;
using Os::Windows::Wide;

// Checks at compile time that the client's rights match what the pipe grants.
static_assert(ClientAccess == (FILE_GENERIC_READ | FILE_WRITE_DATA));

constexpr int BusySlice = 50;
constexpr auto AbsentPause = std::chrono::milliseconds(25);

// Stopped is checked first, so a token that fired counts as a cancel even after the limit has
// passed.
PipeError Ended(const Base::Deadline& deadline) {
    if (deadline.Stopped()) return PipeError(PipeErrorKind::Stopped, "Waiting on the pipe was cancelled.");
    return PipeError(PipeErrorKind::TimedOut, "Waiting on the pipe timed out.");
}

}  // namespace

PipeServerResult CreateServer(bool first) {
    Windows::PipeInstance created = Windows::CreatePipeInstance(first);
    // A null handle means creation failed and Error holds the reason.
    if (!created.Handle) return {nullptr, std::move(created.Error)};
    return {std::make_unique<Windows::ServerPipeEnd>(std::move(created.Handle)), std::nullopt};
}

PipeClientResult Connect(const Base::Deadline& deadline) {
    std::wstring path = L"\\\\" + Wide(Server) + L"\\pipe\\" + Wide(Name);
    for (;;) {
        // The deadline is checked at the start of every pass, so a wait that ran out ends here on
        // the next pass.
        if (deadline.Over()) return {nullptr, Ended(deadline)};
        // Exactly the rights the pipe's access list grants a signed-in user.
        HANDLE handle = ::CreateFileW(path.c_str(), ClientAccess, 0, nullptr, OPEN_EXISTING,
                                      Windows::PipeClientFlags, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            return {std::make_unique<Windows::ClientPipeEnd>(UniqueFile(handle)), std::nullopt};
        }
        DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            return {nullptr, PipeError(PipeErrorKind::AccessDenied, Os::Windows::ErrorText(error), error)};
        }
        // Only the pipe being absent or busy is worth another try.
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY) {
            return {nullptr, PipeError(PipeErrorKind::Io, Os::Windows::ErrorText(error), error)};
        }
        if (error == ERROR_PIPE_BUSY) {
            // Every instance is taken: the system wakes the wait when one is free. Short
            // slices keep a fired token or a passed limit from waiting long.
            // (0 would mean the pipe's default wait.)
            DWORD slice = static_cast<DWORD>(std::max(1, deadline.RemainingMilliseconds(BusySlice)));
            (void)::WaitNamedPipeW(path.c_str(), slice);
        } else {
            // No agent yet.
            (void)deadline.Within(AbsentPause).Sleep();
        }
    }
}

}  // namespace Veridane::Platform::Pipe
