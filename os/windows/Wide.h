#pragma once
// UTF-16 at the Windows boundary, and the text of Windows error codes.
#include <windows.h>

#include <string>
#include <string_view>

#include "base/Utf8.h"

namespace Veridane::Os::Windows {

inline std::wstring Wide(std::string_view text) {
    std::u16string u = Base::Utf8::ToUtf16(text);
    return std::wstring(u.begin(), u.end());
}

inline std::string Narrow(std::wstring_view text) {
    return Base::Utf8::FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// The system's message for an error code, without its trailing line break.
inline std::string ErrorText(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n && buffer) {
        text = Narrow(std::wstring_view(buffer, n));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    }
    if (buffer) LocalFree(buffer);
    if (text.empty()) text = "Windows error " + std::to_string(code);
    return text;
}

}  // namespace Veridane::Os::Windows
