#include "os/SystemTools.h"

#include <windows.h>

#include "os/SystemInfo.h"
#include "os/windows/ChildProcess.h"
#include "os/windows/Unique.h"
#include "os/windows/Wide.h"

namespace Veridane::Os::SystemTools {

using Windows::UniqueFile;
using Windows::UniqueHandle;

// Starts a program from the system folder with stdin, stdout and stderr all on the null device and
// waits up to wait for it. Gives nullopt when the wait returns, and the error text otherwise.
std::optional<std::string> Run(std::string_view exe, std::string_view arguments, std::chrono::milliseconds wait) {
    try {
        std::wstring path = Windows::Wide(SystemInfo::SystemDirectory()) + L"\\" + Windows::Wide(exe);
        UniqueFile nul = Windows::InheritableNullDevice();
        UniqueHandle process = Windows::StartChild(path, Windows::Wide(arguments), {nul.get(), nul.get(), nul.get()});
        // Only a failed wait is an error; a timeout returns nullopt like an ended child, and the
        // exit code is never read.
        if (WaitForSingleObject(process.get(), static_cast<DWORD>(wait.count())) == WAIT_FAILED)
            return Windows::ErrorText(GetLastError());
        return std::nullopt;
    } catch (const std::exception& e) {
        // Failures thrown while building the path, opening the null device or starting the child
        // come back as their message.
        return std::string(e.what());
    }
}

}  // namespace Veridane::Os::SystemTools
