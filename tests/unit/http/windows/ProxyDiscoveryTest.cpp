// What each attempt of the proxy discovery asks WinHTTP for, read from the options it passes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/windows/ProxyDiscovery.h"

namespace Veridane::Os::Windows {
namespace {

// The parts of one WINHTTP_AUTOPROXY_OPTIONS that the discovery passed: method flags, detection
// sources, script address (empty when null) and whether the machine logon may answer a challenge.
// The defaulted == lets whole lists of attempts be compared.
struct Attempt {
    DWORD Flags;
    DWORD AutoDetectFlags;
    std::wstring Script;
    BOOL Logon;

    bool operator==(const Attempt&) const = default;
};

// Network detection asks both DHCP and DNS.
constexpr DWORD NetworkFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
// The three shapes an attempt can take: network detection, which never sends the logon, and the
// PC's configured script without and then with the logon.
const Attempt Network{WINHTTP_AUTOPROXY_AUTO_DETECT, NetworkFlags, L"", FALSE};
const Attempt OwnScript{WINHTTP_AUTOPROXY_CONFIG_URL, 0, L"http://wpad.corp.test/proxy.pac", FALSE};
const Attempt OwnScriptWithLogon{WINHTTP_AUTOPROXY_CONFIG_URL, 0, L"http://wpad.corp.test/proxy.pac", TRUE};

// Runs the discovery against WinHTTP answers that fail with the given errors in turn (0: the
// attempt succeeds) and gives the attempts made and the outcome.
std::pair<std::vector<Attempt>, bool> Discover(bool autoDetect, const std::wstring& script, std::vector<DWORD> errors) {
    std::vector<Attempt> attempts;
    // Records each options struct it receives, then answers with the next listed error through
    // SetLastError, where 0 means success. Once the list runs out, every further call fails with
    // the auto-detection error.
    ProxyQuery query = [&](WINHTTP_AUTOPROXY_OPTIONS& options, WINHTTP_PROXY_INFO&) {
        attempts.push_back({options.dwFlags, options.dwAutoDetectFlags,
                            options.lpszAutoConfigUrl ? options.lpszAutoConfigUrl : L"", options.fAutoLogonIfChallenged});
        // The push above has already raised attempts.size(), so the nth call takes errors[n-1].
        DWORD error = attempts.size() <= errors.size() ? errors[attempts.size() - 1] : ERROR_WINHTTP_AUTODETECTION_FAILED;
        SetLastError(error);
        return error == 0;
    };
    WINHTTP_PROXY_INFO info{};
    // info is filled by the discovery; only the attempts made and the found flag are checked.
    bool found = DiscoverProxy(autoDetect, script, query, info);
    return {attempts, found};
}

// Network detection comes first when it is enabled, then the PC's script. A logon failure in
// network detection is never retried with the logon but moves on to the script, while the PC's
// script alone is retried once with the logon. An unreachable script is not retried, and with
// neither source set no attempt is made.
TEST(ProxyDiscovery, OnlyThePcsOwnScriptMayHaveTheMachinesLogon) {
    const DWORD loginFailed = ERROR_WINHTTP_LOGIN_FAILURE, unreachable = ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
    const std::wstring script = OwnScript.Script;
    struct Case {
        const char* what;
        bool autoDetect;
        std::wstring script;
        std::vector<DWORD> errors;
        std::vector<Attempt> attempts;
        bool found;
    };
    const Case cases[] = {
        {"the network's script, found", true, L"", {0}, {Network}, true},
        {"the network's script asks for a logon", true, L"", {loginFailed}, {Network}, false},
        {"the PC's own script, found", false, script, {0}, {OwnScript}, true},
        {"the PC's own script asks for a logon", false, script, {loginFailed, 0}, {OwnScript, OwnScriptWithLogon}, true},
        {"the PC's own script cannot be fetched", false, script, {unreachable}, {OwnScript}, false},
        {"both, the network's found", true, script, {0}, {Network}, true},
        {"both, the network's asks for a logon", true, script, {loginFailed, 0}, {Network, OwnScript}, true},
        {"both, then the PC's asks for a logon", true, script, {loginFailed, loginFailed, loginFailed},
         {Network, OwnScript, OwnScriptWithLogon}, false},
        {"neither", false, L"", {}, {}, false},
    };
    for (const Case& c : cases) {
        auto [attempts, found] = Discover(c.autoDetect, c.script, c.errors);
        EXPECT_EQ(attempts, c.attempts) << c.what;
        EXPECT_EQ(found, c.found) << c.what;
    }
}

}  // namespace
}  // namespace Veridane::Os::Windows
