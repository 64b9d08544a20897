#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "os/Guid.h"
#include "os/windows/Unique.h"
#include "os/windows/Wide.h"
#include "platform/windows/CapturedRun.h"
#include "platform/windows/Native.h"

namespace Veridane::Platform::Windows {

namespace {

using Clock = std::chrono::steady_clock;

// More than any tool run here prints; the rest is read and dropped.
constexpr size_t OutputLimit = 64 * 1024;

[[noreturn]] void Fail(const std::string& what, DWORD error) {
    throw std::runtime_error(what + ": " + ErrorText(error));
}

DWORD MillisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 0, 0x7FFFFFFF));
}

struct Pipe {
    UniqueFile Read;   // ours, overlapped
    UniqueFile Write;  // the tool's standard output, inheritable
};

// An anonymous pipe cannot be read with a time limit; a uniquely named one-instance pipe can.
Pipe OutputPipe() {
    std::wstring name = L"\\\\.\\pipe\\Veridane.tool." + Wide(Guid::Random().ToString());
    Pipe pipe;
    pipe.Read.reset(Native::CreateNamedPipeW(name.c_str(),
                                             PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                             PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024,
                                             0, nullptr));
    if (!pipe.Read) Fail("Could not create the output pipe", Native::LastError());
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    pipe.Write.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!pipe.Write) Fail("Could not open the output pipe", GetLastError());
    return pipe;
}

UniqueFile NullDevice() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    UniqueFile device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!device) Fail("Could not open the null device", GetLastError());
    return device;
}

// Starts the tool with exactly these two handles inherited.
UniqueHandle Start(const std::wstring& program, const std::wstring& arguments, HANDLE output, HANDLE nul) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<std::byte> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) Fail("Could not prepare the tool's start", GetLastError());
    struct ListOwner {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListOwner() { DeleteProcThreadAttributeList(list); }
    } owner{attributes};
    HANDLE inherited[] = {output, nul};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr))
        Fail("Could not prepare the tool's start", GetLastError());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = nul;
    startup.lpAttributeList = attributes;
    // The program is named by its full path and quoted, so nothing is searched for or split.
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &process))
        Fail("Could not start " + Narrow(program), GetLastError());
    UniqueHandle thread(process.hThread);
    return UniqueHandle(process.hProcess);
}

// Reads until the tool closes its output or the deadline passes.
std::string ReadOutput(HANDLE pipe, Clock::time_point deadline) {
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) Fail("Could not create an event", GetLastError());
    std::string output;
    char buffer[4096];
    for (;;) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        if (!ReadFile(pipe, buffer, sizeof buffer, nullptr, &overlapped)) {
            DWORD error = GetLastError();
            if (error == ERROR_BROKEN_PIPE) return output;
            if (error != ERROR_IO_PENDING) Fail("Could not read the tool's output", error);
            if (WaitForSingleObject(event.get(), MillisecondsUntil(deadline)) != WAIT_OBJECT_0) {
                // The buffer and the request must stay alive until the cancelled read is done.
                CancelIoEx(pipe, &overlapped);
                DWORD ignored = 0;
                GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
                return output;
            }
        }
        DWORD read = 0;
        if (!GetOverlappedResult(pipe, &overlapped, &read, FALSE)) {
            DWORD error = GetLastError();
            if (error == ERROR_BROKEN_PIPE) return output;
            Fail("Could not read the tool's output", error);
        }
        output.append(buffer, std::min<size_t>(read, OutputLimit - std::min(OutputLimit, output.size())));
    }
}

// Console tools print in the OEM code page.
std::string FromOem(const std::string& bytes) {
    if (bytes.empty()) return {};
    int length = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), length);
    return Narrow(wide);
}

}  // namespace

NetworkSystem::ToolRun RunCaptured(const std::wstring& program, const std::wstring& arguments,
                                   std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    Pipe pipe = OutputPipe();
    UniqueFile nul = NullDevice();
    UniqueHandle process = Start(program, arguments, pipe.Write.get(), nul.get());
    // Only the tool holds the write end now, so its exit ends the output.
    pipe.Write.reset();
    nul.reset();

    NetworkSystem::ToolRun run;
    run.Output = FromOem(ReadOutput(pipe.Read.get(), deadline));
    if (WaitForSingleObject(process.get(), MillisecondsUntil(deadline)) != WAIT_OBJECT_0) {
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
