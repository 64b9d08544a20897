#pragma once
// The test service "Veridane" (TestService.cpp, beside windows_tests.exe) as the Windows tests
// install, start and remove it through Wine's service manager.
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>

#include "os/windows/Unique.h"
#include "tests/support/TestSupport.h"
#include "tests/windows/ChildProcesses.h"

namespace Veridane::Testing {

inline std::string TestServiceProgram() { return ProgramFolder() + "\\vd_test_service.exe"; }

// What the service manager holds for the service now; none while it is not installed.
inline std::optional<SERVICE_STATUS_PROCESS> ServiceStatus() {
    Os::Windows::UniqueService manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    Os::Windows::UniqueService service(
        manager ? ::OpenServiceW(manager.get(), L"Veridane", SERVICE_QUERY_STATUS) : nullptr);
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!service || !::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                            sizeof(status), &needed)) {
        return std::nullopt;
    }
    return status;
}

inline bool ServiceReports(DWORD state) {
    return Eventually([state] { return ServiceStatus() && ServiceStatus()->dwCurrentState == state; });
}

// Leaves no service behind, whatever the test did.
struct UninstallTestService {
    ~UninstallTestService() {
        using namespace std::chrono_literals;
        (void)RunTool("sc.exe stop Veridane", 30s);
        (void)Eventually([] { return !ServiceStatus() || ServiceStatus()->dwCurrentState == SERVICE_STOPPED; }, 20s);
        (void)RunTool("sc.exe delete Veridane", 30s);
    }
};

}  // namespace Veridane::Testing
