#include "platform/ConsoleOutput.h"

#include <windows.h>

#include <string>

#include "os/windows/Wide.h"
#include "platform/windows/Native.h"

namespace Veridane::Platform::ConsoleOutput {

void WriteToParent(std::string_view text) {
    // A windowed program has no console of its own; without a parent's, the text may still
    // go to a redirected output.
    Windows::Native::AttachConsole(ATTACH_PARENT_PROCESS);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) {
        // A console shows UTF-16; its code page would garble the UTF-8 bytes.
        std::wstring wide = Os::Windows::Wide(text);
        DWORD written = 0;
        WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
    FlushFileBuffers(out);
}

}  // namespace Veridane::Platform::ConsoleOutput
