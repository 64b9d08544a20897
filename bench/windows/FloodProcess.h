#pragma once
// A process of plain pipe clients that flood the agent pipe from outside the benchmark's own
// process, started with its command line and ended when this object goes.
#include <windows.h>

#include <stdexcept>
#include <string>

namespace Veridane::Bench {

class FloodProcess {
public:
    FloodProcess(const std::wstring& program, std::wstring commandLine) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &process_))
            throw std::runtime_error("the flood's process did not start");
        CloseHandle(process_.hThread);
    }
    ~FloodProcess() {
        TerminateProcess(process_.hProcess, 0);
        WaitForSingleObject(process_.hProcess, 30'000);
        CloseHandle(process_.hProcess);
    }
    FloodProcess(const FloodProcess&) = delete;
    FloodProcess& operator=(const FloodProcess&) = delete;

private:
    PROCESS_INFORMATION process_{};
};

}  // namespace Veridane::Bench
