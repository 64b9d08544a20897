/*
 * Looks up a named RCDATA resource in the running executable and returns a view of its bytes.
 */
#include "ui/windows/Resources.h"

#include "ui/windows/NativeUi.h"

namespace Veridane::Ui::Resources {

namespace Native = Ui::Windows::Native;

std::optional<std::span<const std::uint8_t>> Find(const wchar_t* name) {
    HMODULE self = Native::GetModuleHandleW(nullptr);
    HRSRC resource = Native::FindResourceW(self, name, RT_RCDATA);
    if (!resource) return std::nullopt;
    HGLOBAL loaded = Native::LoadResource(self, resource);
    DWORD size = Native::SizeofResource(self, resource);
    // A failed load or lock gives no result; a zero size with valid bytes still yields an empty
    // span.
    const void* bytes = loaded ? Native::LockResource(loaded) : nullptr;
    if (!bytes) return std::nullopt;
    return std::span(static_cast<const std::uint8_t*>(bytes), size);
}

}  // namespace Veridane::Ui::Resources
