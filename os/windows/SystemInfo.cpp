/*
 * Reads facts about the running system: the kernel's build number, the DNS host name, the NetBIOS
 * computer name and the system folder, each returned as a narrow string. The name lookups give an
 * empty string on failure, the build number gives 0, and the folder lookup throws.
 */
#include "os/SystemInfo.h"

#include <windows.h>

#include <stdexcept>

#include "os/windows/Wide.h"

namespace Veridane::Os::SystemInfo {

namespace {

// The first call, with no buffer, only learns the size including the terminating null; the second
// fills the buffer and sets size to the length without it, which resize trims to. For a host named
// "pc1" the first call gives 4 and the second gives 3.
std::string NameOf(COMPUTER_NAME_FORMAT format) {
    DWORD size = 0;
    GetComputerNameExW(format, nullptr, &size);
    if (size == 0) return {};
    std::wstring name(size, L'\0');
    if (!GetComputerNameExW(format, name.data(), &size)) return {};
    name.resize(size);
    return Windows::Narrow(name);
}

}  // namespace

std::uint32_t BuildNumber() {
    // GetVersionEx reports what the manifest allows; the kernel's own answer is the real build.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto get = ntdll ? reinterpret_cast<RtlGetVersionFn>(GetProcAddress(ntdll, "RtlGetVersion")) : nullptr;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    // Gives 0 when ntdll is not loaded, RtlGetVersion is not exported or the call returns a
    // nonzero status.
    if (!get || get(&info) != 0) return 0;
    return info.dwBuildNumber;
}

std::string HostName() { return NameOf(ComputerNameDnsHostname); }

std::string ComputerName() { return NameOf(ComputerNameNetBIOS); }

std::string SystemDirectory() {
    wchar_t folder[MAX_PATH];
    UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    // A result at or above MAX_PATH is the size the folder would need, so the buffer was too
    // small.
    if (length == 0 || length >= MAX_PATH) throw std::runtime_error("The system folder could not be found.");
    return Windows::Narrow(std::wstring_view(folder, length));
}

}  // namespace Veridane::Os::SystemInfo
