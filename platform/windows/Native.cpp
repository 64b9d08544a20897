#include "platform/windows/Native.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <string>

#include "os/windows/Wide.h"

namespace Veridane::Platform::Windows::Native {

namespace {

thread_local DWORD lastError = 0;

// One module handle per library, shared by all its bindings. Libraries stay loaded for the
// life of the process, so a resolved address never dangles.
HMODULE Library(const wchar_t* name) {
    static std::mutex lock;
    static std::map<std::wstring, HMODULE, std::less<>> modules;
    std::lock_guard guard(lock);
    if (auto found = modules.find(std::wstring_view(name)); found != modules.end()) return found->second;
    // Only the system folder: a service must not pick up a DLL planted elsewhere.
    HMODULE module = ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module) modules.emplace(name, module);
    return module;
}

}  // namespace

DWORD LastError() noexcept { return lastError; }

namespace Detail {

void StoreLastError(DWORD code) noexcept { lastError = code; }

void* Resolve(Cell& cell, std::string& error) {
    if (void* address = cell.Address.load(std::memory_order_acquire)) return address;
    HMODULE module = Library(cell.Library);
    if (!module) {
        error = "The library " + Os::Windows::Narrow(cell.Library) + " was not found.";
        return nullptr;
    }
    void* address = reinterpret_cast<void*>(::GetProcAddress(module, cell.Function));
    if (!address) {
        error = "The entry point " + std::string(cell.Function) + " was not found in " +
                Os::Windows::Narrow(cell.Library) + ".";
        return nullptr;
    }
    // Two threads resolving at once store the same address.
    cell.Address.store(address, std::memory_order_release);
    return address;
}

void* ResolveOrThrow(Cell& cell) {
    std::string error;
    void* address = Resolve(cell, error);
    if (!address) throw MissingBinding(error);
    return address;
}

}  // namespace Detail

}  // namespace Veridane::Platform::Windows::Native
