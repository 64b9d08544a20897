/*
 * Runs a console tool as a child process and collects its standard output within one deadline. The
 * output travels through a single-instance named pipe with a random name, whose access list admits
 * only this process's account. The read end is overlapped, so each read waits only for the time
 * still left. The write end is inheritable and goes to the child, and it is closed here right
 * after the start, so the tool's exit breaks the pipe. The same deadline then bounds the wait for
 * the process, which is killed once the deadline passes.
 */
#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "os/Guid.h"
#include "os/windows/ChildProcess.h"
#include "os/windows/Unique.h"
#include "os/windows/Wide.h"
#include "platform/windows/CapturedRun.h"
#include "platform/windows/Native.h"

namespace Veridane::Platform::Windows {

namespace {

using Clock = std::chrono::steady_clock;

// More than any tool run here prints; the rest is read and dropped.
constexpr size_t OutputLimit = 64 * 1024;

// Every failure here becomes std::runtime_error with the Windows error text appended.
[[noreturn]] void Fail(const std::string& what, DWORD error) {
    throw std::runtime_error(what + ": " + Os::Windows::ErrorText(error));
}

// Rounds up, so 2.3 ms left gives a 3 ms wait rather than 2. It clamps to 0..0x7FFFFFFF, so a
// passed deadline gives 0 and a far one never reaches INFINITE.
DWORD MillisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 0, 0x7FFFFFFF));
}

// Only this process's own account (LocalSystem, for the service) may open the output pipe;
// the tool gets its end by inheritance, which asks no access list.
Os::Windows::UniqueLocal OwnAccountOnly() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        Fail("Could not read this process's account", GetLastError());
    Os::Windows::UniqueHandle owner(token);
    // Room for TOKEN_USER plus the largest SID, so a single call is enough.
    std::vector<BYTE> user(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE);
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size))
        Fail("Could not read this process's account", GetLastError());
    LPWSTR sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid))
        Fail("Could not read this process's account", GetLastError());
    Os::Windows::UniqueLocal sidText(sid);
    // A protected DACL (P) with one entry granting generic all to that SID and no inherited
    // entries.
    std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        Fail("Could not build the output pipe's access list", GetLastError());
    // The conversion allocates the descriptor with LocalAlloc, and the returned owner frees it.
    return Os::Windows::UniqueLocal(descriptor);
}

// Reads until the tool closes its output or the deadline passes.
std::string ReadOutput(HANDLE pipe, Clock::time_point deadline) {
    // Manual-reset and reused by every read; an overlapped ReadFile resets it when each operation
    // starts.
    Os::Windows::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) Fail("Could not create an event", GetLastError());
    std::string output;
    char buffer[4096];
    for (;;) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        // A read either completes at once or goes pending; both paths reach GetOverlappedResult
        // below.
        if (!ReadFile(pipe, buffer, sizeof buffer, nullptr, &overlapped)) {
            DWORD error = GetLastError();
            // A broken pipe means every write end is closed, which is the normal end of output.
            if (error == ERROR_BROKEN_PIPE) return output;
            if (error != ERROR_IO_PENDING) Fail("Could not read the tool's output", error);
            if (WaitForSingleObject(event.get(), MillisecondsUntil(deadline)) != WAIT_OBJECT_0) {
                // The buffer and the request must stay alive until the cancelled read is done.
                CancelIoEx(pipe, &overlapped);
                DWORD ignored = 0;
                // Waiting with TRUE blocks until the cancellation has actually finished with the
                // buffer.
                GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
                return output;
            }
        }
        DWORD read = 0;
        // No wait is needed here, because the operation has already completed at once or by the
        // event.
        if (!GetOverlappedResult(pipe, &overlapped, &read, FALSE)) {
            DWORD error = GetLastError();
            if (error == ERROR_BROKEN_PIPE) return output;
            Fail("Could not read the tool's output", error);
        }
        // Reading continues past the limit so the tool never blocks on a full pipe, but fewer
        // bytes are kept. With 65,530 held and 4,096 read, only 6 are appended; at 65,536 nothing
        // is.
        output.append(buffer, std::min<size_t>(read, OutputLimit - std::min(OutputLimit, output.size())));
    }
}

// Console tools print in the OEM code page.
std::string FromOem(const std::string& bytes) {
    if (bytes.empty()) return {};
    // The first call measures the UTF-16 length and the second converts into a buffer of that
    // size.
    int length = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), length);
    return Os::Windows::Narrow(wide);
}

}  // namespace

// An anonymous pipe cannot be read with a time limit; a one-instance named pipe can.
OutputPipe MakeOutputPipe() {
    // The random part avoids name clashes, and FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail
    // if the name already exists.
    std::wstring name = L"\\\\.\\pipe\\Veridane.tool." + Os::Windows::Wide(Os::Guid::Random().ToString());
    Os::Windows::UniqueLocal descriptor = OwnAccountOnly();
    SECURITY_ATTRIBUTES secured{sizeof secured, descriptor.get(), FALSE};
    OutputPipe pipe;
    pipe.Read.reset(Native::CreateNamedPipeW(name.c_str(),
                                             PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                             PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024,
                                             0, &secured));
    if (!pipe.Read) Fail("Could not create the output pipe", Native::LastError());
    // Opening the client end here connects the only instance, and the inheritable flag lets
    // StartChild pass it to the tool.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    pipe.Write.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!pipe.Write) Fail("Could not open the output pipe", GetLastError());
    return pipe;
}

NetworkSystem::ToolRun RunCaptured(const std::wstring& program, const std::wstring& arguments,
                                   std::chrono::milliseconds limit) {
    // One deadline covers both reading and waiting, so the whole run stays near `limit`.
    auto deadline = Clock::now() + limit;
    OutputPipe pipe = MakeOutputPipe();
    Os::Windows::UniqueFile nul = Os::Windows::InheritableNullDevice();
    Os::Windows::UniqueHandle process =
        Os::Windows::StartChild(program, arguments, {nul.get(), pipe.Write.get(), nul.get()});
    // Only the tool holds the write end now, so its exit ends the output.
    pipe.Write.reset();
    nul.reset();

    NetworkSystem::ToolRun run;
    // Output is read before the wait, since a tool blocked on a full pipe would never exit.
    run.Output = FromOem(ReadOutput(pipe.Read.get(), deadline));
    // If reading used up the deadline, this wait gets 0 and succeeds only for a process that has
    // already exited.
    if (WaitForSingleObject(process.get(), MillisecondsUntil(deadline)) != WAIT_OBJECT_0) {
        // Not waited for; ExitCode keeps ToolRun's default value.
        TerminateProcess(process.get(), 1);
        run.TimedOut = true;
        return run;
    }
    DWORD code = 0;
    if (!Native::GetExitCodeProcess(process.get(), &code)) Fail("Could not read the tool's exit code", Native::LastError());
    run.ExitCode = code;
    return run;
}

}  // namespace Veridane::Platform::Windows
