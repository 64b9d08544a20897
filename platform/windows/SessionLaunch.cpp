/*
 * Starts a command line in the console session as its signed-in user. It takes that user's token,
 * builds the user's environment and creates the process on Desktop, then closes both returned
 * handles. Each failing step returns its own Step, with the system's error where there is one.
 */
#include "platform/SessionLaunch.h"

#include <windows.h>

#include <string>

#include "os/windows/Unique.h"
#include "os/windows/Wide.h"
#include "platform/windows/Native.h"

namespace Veridane::Platform::SessionLaunch {

namespace {

using Os::Windows::UniqueHandle;
using Os::Windows::Wide;
namespace Native = Windows::Native;

// The value WTSGetActiveConsoleSessionId returns when no session is attached to the console.
constexpr DWORD NoConsoleSession = 0xFFFFFFFF;

struct EnvironmentPolicy {
    using Type = void*;
    static Type Invalid() { return nullptr; }
    static void Close(Type block) noexcept {
        try {
            Native::DestroyEnvironmentBlock(block);
        } catch (const Native::MissingBinding&) {
            // The block came from the same library, so this cannot happen once it was built.
        }
    }
};
using UniqueEnvironment = Os::Windows::Unique<EnvironmentPolicy>;

static_assert(sizeof(STARTUPINFOW) == 104);

}  // namespace

Outcome StartAsConsoleUser(const std::string& commandLine, const std::string& workingDirectory) {
    DWORD session = Native::WTSGetActiveConsoleSessionId();
    if (session == NoConsoleSession) return {Step::NoConsole, 0};

    HANDLE token = nullptr;
    if (!Native::WTSQueryUserToken(session, &token)) return {Step::NoUser, Native::LastError()};
    UniqueHandle tokenOwner(token);

    // Without the user's block the tray gets the service's environment; that still works.
    void* environment = nullptr;
    (void)Native::CreateEnvironmentBlock(&environment, token, FALSE);
    UniqueEnvironment environmentOwner(environment);

    std::wstring line = Wide(commandLine);
    std::wstring directory = Wide(workingDirectory);
    // desktop and line must live until CreateProcessAsUserW returns, and the call may write into
    // line.
    std::wstring desktop = Wide(Desktop);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.lpDesktop = desktop.data();
    PROCESS_INFORMATION created{};
    // CREATE_UNICODE_ENVIRONMENT matches the kind of block CreateEnvironmentBlock builds.
    if (!Native::CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                      environment, directory.c_str(), &startup, &created)) {
        return {Step::Refused, Native::LastError()};
    }
    // The launcher does not follow the tray.
    UniqueHandle thread(created.hThread);
    UniqueHandle process(created.hProcess);
    // Started carries no process id; both handles close on return.
    return {Step::Started, 0};
}

}  // namespace Veridane::Platform::SessionLaunch
