#pragma once
// Starting programs from the Windows tests: system tools with their output kept, and this
// test program again in one of its child roles.
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>

#include "os/windows/Unique.h"
#include "os/windows/Wide.h"
#include "platform/Processes.h"
#include "tests/support/TestSupport.h"

namespace Veridane::Testing {

struct ToolRun {
    std::optional<DWORD> ExitCode;  // none when it did not start or end in time
    std::string Output;
};

// A started process, ended when the object goes.
class Child {
public:
    Child() = default;
    explicit Child(PROCESS_INFORMATION info) : process_(info.hProcess), thread_(info.hThread), id_(info.dwProcessId) {}
    Child(Child&&) = default;
    Child& operator=(Child&&) = default;
    ~Child() {
        if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
            ::TerminateProcess(process_.get(), 99);
            ::WaitForSingleObject(process_.get(), 5000);
        }
    }
    explicit operator bool() const { return static_cast<bool>(process_); }
    DWORD Id() const { return id_; }
    HANDLE Handle() const { return process_.get(); }
    std::optional<DWORD> Wait(std::chrono::milliseconds limit) const {
        if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        ::GetExitCodeProcess(process_.get(), &code);
        return code;
    }

private:
    Os::Windows::UniqueHandle process_;
    Os::Windows::UniqueHandle thread_;
    DWORD id_ = 0;
};

inline Child Start(const std::string& commandLine, HANDLE output = nullptr) {
    std::wstring line = Os::Windows::Wide(commandLine);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (output) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output;
        startup.hStdError = output;
    }
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, output != nullptr, CREATE_NO_WINDOW, nullptr, nullptr,
                          &startup, &info)) {
        return {};
    }
    return Child(info);
}

// Runs the command line to its end; its output goes to a file, not a pipe, so a service it
// starts cannot hold the reading end open.
inline ToolRun RunTool(const std::string& commandLine, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    TempDir dir;
    std::string path = dir / "output.txt";
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    Os::Windows::UniqueFile file(::CreateFileW(Os::Windows::Wide(path).c_str(), GENERIC_WRITE,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    ToolRun run;
    Child child = Start(commandLine, file.get());
    if (!child) return run;
    run.ExitCode = child.Wait(limit);
    file.reset();
    run.Output = ReadFile(path);
    return run;
}

// The folder of this test program; the test service is built beside it.
inline std::string ProgramFolder() {
    std::string path = Platform::Processes::CurrentImagePath().value_or("");
    return path.substr(0, path.find_last_of('\\'));
}

// This test program running only the disabled child test `name`, with extra arguments.
inline std::string ChildCommandLine(const std::string& program, const std::string& name, const std::string& extra = "") {
    return "\"" + program + "\" --gtest_also_run_disabled_tests --gtest_filter=" + name + (extra.empty() ? "" : " " + extra);
}

}  // namespace Veridane::Testing
