#include "os/SystemTools.h"

#include <windows.h>

#include <vector>

#include "os/SystemInfo.h"
#include "os/windows/Unique.h"
#include "os/windows/Wide.h"

namespace Veridane::Platform::SystemTools {

using Windows::UniqueFile;
using Windows::UniqueHandle;

std::optional<std::string> Run(std::string_view exe, std::string_view arguments, std::chrono::milliseconds wait) {
    std::wstring path;
    try {
        path = Windows::Wide(SystemInfo::SystemDirectory()) + L"\\" + Windows::Wide(exe);
    } catch (const std::exception& e) {
        return e.what();
    }

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    UniqueFile nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul.get();
    startup.hStdOutput = nul.get();
    startup.hStdError = nul.get();
    std::wstring commandLine = L"\"" + path + L"\" " + Windows::Wide(arguments);
    std::vector<wchar_t> mutableLine(commandLine.begin(), commandLine.end());
    mutableLine.push_back(L'\0');
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(path.c_str(), mutableLine.data(), nullptr, nullptr, nul ? TRUE : FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process))
        return Windows::ErrorText(GetLastError());
    UniqueHandle processHandle(process.hProcess);
    UniqueHandle thread(process.hThread);
    if (WaitForSingleObject(processHandle.get(), static_cast<DWORD>(wait.count())) == WAIT_FAILED)
        return Windows::ErrorText(GetLastError());
    return std::nullopt;
}

}  // namespace Veridane::Platform::SystemTools
