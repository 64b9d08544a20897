#pragma once
// Every Windows call of the program goes through a binding named after the function:
// Native::CreateNamedPipeW(...), Native::WTSQueryUserToken(...). A binding takes and returns
// exactly what Windows does; every decision about the result is the caller's.
//
// Two kinds of binding, each declared with one line inside namespace Native:
//
//   VD_NATIVE_IMPORTED(CreateNamedPipeW, Kept);
//       resolved by the loader through the import table (functions every supported Windows has).
//   VD_NATIVE_BY_NAME(L"wtsapi32.dll", WTSQueryUserToken, Kept, Out<1>);
//       looked up on its first call in the named system library, the address cached in the
//       binding's cell. A missing library or entry point throws MissingBinding naming it and is
//       not remembered: the next call tries again. `Available()` asks without throwing.
//
// Kept: the thread's last error is cleared just before the call and GetLastError is stored
// in a per-thread slot right after it; read it with Native::LastError(). NotKept: untouched.
// Out<i, j...>: the zero-based arguments that are out-parameters pointing at a handle, size,
// pointer or small structure; each is zeroed before the call, so a failed call leaves it zero.
//
// The function's type comes from the SDK declaration (decltype, which imports nothing); for
// what MinGW-w64 lacks, declare it in Win32Declarations.h. A facility's own bindings live
// beside it; declare each function once in the whole program.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>

namespace Veridane::Platform::Windows::Native {

enum LastErrorRule { Kept, NotKept };

template <std::size_t... Indices>
struct Out {};

// A by-name binding whose library or entry point is not on this Windows.
class MissingBinding : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The last error stored by this thread's most recent Kept binding.
[[nodiscard]] DWORD LastError() noexcept;

namespace Detail {

struct Cell {
    const wchar_t* Library;
    const char* Function;
    std::atomic<void*> Address;
};

void StoreLastError(DWORD code) noexcept;
// The function's address; nullptr with `error` set when the library or entry point is missing.
[[nodiscard]] void* Resolve(Cell& cell, std::string& error);
[[nodiscard]] void* ResolveOrThrow(Cell& cell);

template <class P>
void Zero(P pointer) noexcept {
    using Target = std::remove_pointer_t<P>;
    static_assert(std::is_pointer_v<P> && !std::is_const_v<Target> && !std::is_void_v<Target> &&
                      std::is_trivially_copyable_v<Target>,
                  "an out-parameter points at a writable handle, size, pointer or structure");
    if (pointer) *pointer = Target{};
}

template <LastErrorRule Rule, class OutList>
struct Caller;

template <LastErrorRule Rule, std::size_t... Outs>
struct Caller<Rule, Out<Outs...>> {
    template <class R, class... A>
    static R Call(R (*function)(A...), A... args) {
        if constexpr (sizeof...(Outs) > 0) {
            auto refs = std::forward_as_tuple(args...);
            (Zero(std::get<Outs>(refs)), ...);
        }
        if constexpr (Rule == Kept) {
            ::SetLastError(0);
            if constexpr (std::is_void_v<R>) {
                function(args...);
                StoreLastError(::GetLastError());
            } else {
                R result = function(args...);
                StoreLastError(::GetLastError());
                return result;
            }
        } else {
            return function(args...);
        }
    }
};

}  // namespace Detail

template <class Signature, LastErrorRule Rule, class OutList = Out<>>
class ByName;

template <class R, class... A, LastErrorRule Rule, class OutList>
class ByName<R(A...), Rule, OutList> {
public:
    constexpr ByName(const wchar_t* library, const char* function) : cell_{library, function, nullptr} {}
    ByName(const ByName&) = delete;
    ByName& operator=(const ByName&) = delete;

    // Throws MissingBinding when the library or the entry point is missing.
    R operator()(A... args) const {
        auto function = reinterpret_cast<R (*)(A...)>(Detail::ResolveOrThrow(cell_));
        return Detail::Caller<Rule, OutList>::Call(function, args...);
    }

    // Resolves the binding when it can; a failure is not remembered.
    [[nodiscard]] bool Available() const noexcept {
        try {
            std::string error;
            return Detail::Resolve(cell_, error) != nullptr;
        } catch (...) {
            return false;
        }
    }

private:
    mutable Detail::Cell cell_;
};

template <class Signature, Signature* Function, LastErrorRule Rule, class OutList = Out<>>
struct Imported;

template <class R, class... A, R (*Function)(A...), LastErrorRule Rule, class OutList>
struct Imported<R(A...), Function, Rule, OutList> {
    R operator()(A... args) const { return Detail::Caller<Rule, OutList>::Call(Function, args...); }
};

}  // namespace Veridane::Platform::Windows::Native

#define VD_NATIVE_BY_NAME(library, function, ...)                                                           \
    inline constinit ::Veridane::Platform::Windows::Native::ByName<decltype(::function), __VA_ARGS__> function { \
        library, #function                                                                                  \
    }

#define VD_NATIVE_IMPORTED(function, ...) \
    inline constexpr ::Veridane::Platform::Windows::Native::Imported<decltype(::function), &::function, __VA_ARGS__> function {}

namespace Veridane::Platform::Windows::Native {

using ::SECURITY_ATTRIBUTES;
using ::SERVICE_STATUS;
using ::SERVICE_TABLE_ENTRYW;

// Service control manager.
VD_NATIVE_IMPORTED(StartServiceCtrlDispatcherW, Kept);
VD_NATIVE_IMPORTED(RegisterServiceCtrlHandlerExW, Kept);
VD_NATIVE_IMPORTED(SetServiceStatus, Kept);
VD_NATIVE_IMPORTED(OpenSCManagerW, Kept);
VD_NATIVE_IMPORTED(OpenServiceW, Kept);
VD_NATIVE_IMPORTED(QueryServiceStatusEx, Kept, Out<4>);
VD_NATIVE_IMPORTED(CloseServiceHandle, NotKept);
VD_NATIVE_IMPORTED(ChangeServiceConfig2W, Kept);

// Pipes and security descriptors.
VD_NATIVE_IMPORTED(ConvertStringSecurityDescriptorToSecurityDescriptorW, Kept, Out<2, 3>);
VD_NATIVE_IMPORTED(LocalFree, NotKept);
VD_NATIVE_IMPORTED(CreateNamedPipeW, Kept);
VD_NATIVE_BY_NAME(L"kernel32.dll", GetNamedPipeServerProcessId, Kept, Out<1>);
VD_NATIVE_BY_NAME(L"kernel32.dll", GetNamedPipeClientProcessId, Kept, Out<1>);
VD_NATIVE_IMPORTED(CreateWellKnownSid, Kept);
VD_NATIVE_IMPORTED(GetSecurityInfo, NotKept, Out<3, 4, 5, 6, 7>);
VD_NATIVE_IMPORTED(SetEntriesInAclW, NotKept, Out<3>);
VD_NATIVE_IMPORTED(SetSecurityInfo, NotKept);

// Processes and sessions.
VD_NATIVE_IMPORTED(CreateProcessAsUserW, Kept, Out<10>);
VD_NATIVE_IMPORTED(CloseHandle, Kept);
VD_NATIVE_IMPORTED(GetCurrentProcess, NotKept);
VD_NATIVE_IMPORTED(OpenProcess, Kept);
VD_NATIVE_IMPORTED(QueryFullProcessImageNameW, Kept);
VD_NATIVE_IMPORTED(GetProcessTimes, Kept, Out<1, 2, 3, 4>);
VD_NATIVE_IMPORTED(GetExitCodeProcess, Kept, Out<1>);
VD_NATIVE_BY_NAME(L"kernel32.dll", WTSGetActiveConsoleSessionId, NotKept);
VD_NATIVE_BY_NAME(L"wtsapi32.dll", WTSQueryUserToken, Kept, Out<1>);
VD_NATIVE_BY_NAME(L"userenv.dll", CreateEnvironmentBlock, Kept, Out<0>);
VD_NATIVE_BY_NAME(L"userenv.dll", DestroyEnvironmentBlock, NotKept);

// Kernel functions of the tray and the maintenance modes.
VD_NATIVE_IMPORTED(GetModuleHandleW, NotKept);
VD_NATIVE_IMPORTED(CreateMutexW, Kept);
VD_NATIVE_IMPORTED(AttachConsole, NotKept);

}  // namespace Veridane::Platform::Windows::Native
