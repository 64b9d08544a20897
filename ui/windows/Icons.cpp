/*
 * Makes the program's icons from embedded .ico resources. IconFile::Choose picks the image for the
 * size asked, and Windows turns it into an HICON. The result is cached by name and size under a
 * mutex. A missing resource is never cached, while an image that could not become an icon is
 * cached as null.
 */
#include "ui/windows/Icons.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "ui/IconFile.h"
#include "ui/windows/NativeUi.h"
#include "ui/windows/Resources.h"

namespace Veridane::Ui::Icons {

namespace Native = Ui::Windows::Native;

HICON Load(const wchar_t* name, int size) {
    static std::mutex lock;
    static std::map<std::pair<std::wstring, int>, HICON> cache;
    std::lock_guard guard(lock);
    auto key = std::pair(std::wstring(name), size);
    if (auto found = cache.find(key); found != cache.end()) return found->second;

    // Returning before emplace means a missing resource is looked up again on the next call.
    auto file = Resources::Find(name);
    if (!file) return nullptr;
    HICON icon = nullptr;
    if (auto image = IconFile::Choose(*file, size)) {
        // The function takes a writable pointer but only reads the image.
        auto* bytes = const_cast<BYTE*>(image->data());
        icon = Native::CreateIconFromResourceEx(bytes, static_cast<DWORD>(image->size()), TRUE, 0x00030000, size,
                                                size, LR_DEFAULTCOLOR);
    }
    // A null icon is cached as well, so an image that fails is not converted again.
    cache.emplace(std::move(key), icon);
    return icon;
}

}  // namespace Veridane::Ui::Icons
