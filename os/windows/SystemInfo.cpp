#include "os/SystemInfo.h"

#include <windows.h>

namespace Veridane::Platform::SystemInfo {

std::uint32_t BuildNumber() {
    // GetVersionEx reports what the manifest allows; the kernel's own answer is the real build.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto get = ntdll ? reinterpret_cast<RtlGetVersionFn>(GetProcAddress(ntdll, "RtlGetVersion")) : nullptr;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!get || get(&info) != 0) return 0;
    return info.dwBuildNumber;
}

}  // namespace Veridane::Platform::SystemInfo
