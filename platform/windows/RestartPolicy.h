#pragma once
// The service's restart-on-failure policy as ChangeServiceConfig2W receives it: restart after
// 10 s, 10 s and 60 s; the failure count is reset after a day; also for non-crash failures.
#include <windows.h>

#include <array>

namespace Veridane::Platform::Windows {

struct RestartPolicy {
    std::array<SC_ACTION, 3> Actions{{{SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 60000}}};
    SERVICE_FAILURE_ACTIONSW FailureActions{86400, nullptr, nullptr, static_cast<DWORD>(Actions.size()), Actions.data()};
    SERVICE_FAILURE_ACTIONS_FLAG NonCrashFailures{TRUE};

    RestartPolicy() = default;
    // FailureActions points into Actions.
    RestartPolicy(const RestartPolicy&) = delete;
    RestartPolicy& operator=(const RestartPolicy&) = delete;
};

}  // namespace Veridane::Platform::Windows
