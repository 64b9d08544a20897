#pragma once
// Counts this process's registry requests of the system: the calls of ntdll's registry functions
// (the Nt...Key functions, and NtClose of a key's handle) that the process's modules make
// through their import tables, which is how Win32's registry functions reach them. On Windows
// each is one system call; under Wine, each is one request of the wineserver. Win32's own calls
// would not do as a count: RegDeleteKeyW alone makes three (an open, the deletion, a close).
//
// Start patches the import tables of the modules loaded then, so calls from a module loaded later
// go uncounted: start once the program has loaded what it uses. A key's handle is known by the
// call that returned it; one opened before Start is not counted when it is closed.
#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Veridane::Bench::RegistryRequests {

namespace Detail {

using Word = ULONG_PTR;
// Every hooked function takes at most 12 arguments, all of them integers or pointers, which the
// x64 convention passes alike: a forwarder of 12 words serves each of them.
using Function = LONG(NTAPI*)(Word, Word, Word, Word, Word, Word, Word, Word, Word, Word, Word, Word);

// What a counted call does besides being counted.
enum class Kind { Plain, ReturnsKey, Close };

struct Hooked {
    const char* Name;
    Kind What;
};

// The registry's native functions that any module might call. The functions that return a key's
// handle return it through their first argument.
inline constexpr std::array<Hooked, 22> Functions{{
    {"NtOpenKey", Kind::ReturnsKey},          {"NtOpenKeyEx", Kind::ReturnsKey},
    {"NtOpenKeyTransacted", Kind::ReturnsKey}, {"NtOpenKeyTransactedEx", Kind::ReturnsKey},
    {"NtCreateKey", Kind::ReturnsKey},        {"NtCreateKeyTransacted", Kind::ReturnsKey},
    {"NtQueryKey", Kind::Plain},              {"NtEnumerateKey", Kind::Plain},
    {"NtQueryValueKey", Kind::Plain},         {"NtEnumerateValueKey", Kind::Plain},
    {"NtQueryMultipleValueKey", Kind::Plain}, {"NtSetValueKey", Kind::Plain},
    {"NtDeleteKey", Kind::Plain},             {"NtDeleteValueKey", Kind::Plain},
    {"NtRenameKey", Kind::Plain},             {"NtSetInformationKey", Kind::Plain},
    {"NtFlushKey", Kind::Plain},              {"NtNotifyChangeKey", Kind::Plain},
    {"NtNotifyChangeMultipleKeys", Kind::Plain}, {"NtLoadKey", Kind::Plain},
    {"NtSaveKey", Kind::Plain},               {"NtClose", Kind::Close},
}};

inline std::array<Function, Functions.size()> originals{};
inline std::atomic<std::uint64_t> count{0};
inline std::mutex keysLock;
inline std::unordered_set<Word> keys;

template <std::size_t I>
LONG NTAPI Counted(Word a, Word b, Word c, Word d, Word e, Word f, Word g, Word h, Word i, Word j, Word k, Word l) {
    constexpr Kind what = Functions[I].What;
    if constexpr (what == Kind::Close) {
        std::lock_guard guard(keysLock);
        if (keys.erase(a)) ++count;
    } else {
        ++count;
    }
    LONG status = originals[I](a, b, c, d, e, f, g, h, i, j, k, l);
    if constexpr (what == Kind::ReturnsKey) {
        if (status >= 0 && a) {
            std::lock_guard guard(keysLock);
            keys.insert(*reinterpret_cast<const Word*>(a));
        }
    }
    return status;
}

template <std::size_t... I>
constexpr std::array<Function, sizeof...(I)> MakeCounters(std::index_sequence<I...>) {
    return {&Counted<I>...};
}

inline constexpr auto counters = MakeCounters(std::make_index_sequence<Functions.size()>{});

// Points the module's imports of the hooked functions at their counters; how many it pointed.
inline int Patch(HMODULE module) {
    auto* base = reinterpret_cast<BYTE*>(module);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0) return 0;
    int patched = 0;
    for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); import->Name;
         ++import) {
        if (_stricmp(reinterpret_cast<const char*>(base + import->Name), "ntdll.dll") != 0) continue;
        for (auto* slot = reinterpret_cast<Word*>(base + import->FirstThunk); *slot; ++slot) {
            for (std::size_t n = 0; n < Functions.size(); ++n) {
                if (!originals[n] || *slot != reinterpret_cast<Word>(originals[n])) continue;
                DWORD was = 0;
                if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &was)) continue;
                *slot = reinterpret_cast<Word>(counters[n]);
                VirtualProtect(slot, sizeof *slot, was, &was);
                ++patched;
            }
        }
    }
    return patched;
}

}  // namespace Detail

// Counts from zero; the first call also patches the modules loaded now. False when no module's
// imports could be pointed at the counters: nothing would be counted.
inline bool Start() {
    static bool counting = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        for (std::size_t n = 0; n < Detail::Functions.size(); ++n)
            Detail::originals[n] = reinterpret_cast<Detail::Function>(
                reinterpret_cast<void*>(GetProcAddress(ntdll, Detail::Functions[n].Name)));
        std::vector<HMODULE> modules(1024);
        DWORD needed = 0;
        auto size = static_cast<DWORD>(modules.size() * sizeof(HMODULE));
        if (!K32EnumProcessModules(GetCurrentProcess(), modules.data(), size, &needed)) return false;
        modules.resize(std::min<std::size_t>(modules.size(), needed / sizeof(HMODULE)));
        int patched = 0;
        for (HMODULE module : modules)
            if (module != ntdll) patched += Detail::Patch(module);
        return patched > 0;
    }();
    Detail::count = 0;
    return counting;
}

inline std::uint64_t Count() { return Detail::count; }

}  // namespace Veridane::Bench::RegistryRequests
