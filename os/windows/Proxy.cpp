/*
 * Finds the proxy for a URL from the current user's WinHTTP settings. Proxy::ForUrl reads that
 * configuration; when auto-detection or a script URL is set, Discovered runs DiscoverProxy through
 * the process's one session, and a named proxy found goes to Proxy::FromSettings with its bypass
 * list. When discovery cannot run, the fixed proxy setting is used instead. Strings WinHTTP hands
 * back are held in GlobalText so they are released with GlobalFree.
 */
#include <windows.h>

#include <winhttp.h>

#include <memory>

#include "os/Proxy.h"
#include "os/windows/ProxyDiscovery.h"
#include "os/windows/Wide.h"

namespace Veridane::Os {

namespace {

// WinHTTP allocates the strings in its proxy structures for the caller, who must free them with
// GlobalFree.
struct GlobalFreeText {
    void operator()(wchar_t* text) const { ::GlobalFree(text); }
};
using GlobalText = std::unique_ptr<wchar_t, GlobalFreeText>;

std::string Text(const GlobalText& text) { return text ? Windows::Narrow(text.get()) : std::string(); }

// One WinHTTP session for the process: WinHTTP caches what auto-detection found per session.
HINTERNET Session() {
    // A function-local static is opened once, thread-safely; a failed open stays null for the life
    // of the process, and Discovered then always reports that discovery could not run.
    static HINTERNET session = ::WinHttpOpen(L"Veridane", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                             WINHTTP_NO_PROXY_BYPASS, 0);
    return session;
}

// What a script or auto-detection decided; none when they could not run.
std::optional<std::optional<ProxyEndpoint>> Discovered(const std::string& url, bool autoDetect, const GlobalText& scriptUrl) {
    HINTERNET session = Session();
    if (!session) return std::nullopt;
    WINHTTP_PROXY_INFO info{};
    Windows::ProxyQuery query = [session, wideUrl = Windows::Wide(url)](WINHTTP_AUTOPROXY_OPTIONS& options,
                                                                         WINHTTP_PROXY_INFO& found) {
        return ::WinHttpGetProxyForUrl(session, wideUrl.c_str(), &options, &found) != FALSE;
    };
    std::wstring script = scriptUrl ? std::wstring(scriptUrl.get()) : std::wstring();
    if (!Windows::DiscoverProxy(autoDetect, script, query, info)) return std::nullopt;
    // Both strings are owned before any return, so they are freed whichever way the function
    // leaves.
    GlobalText proxy(info.lpszProxy), bypass(info.lpszProxyBypass);
    // A direct answer, or one with no proxy name, yields an engaged but empty result: the
    // discovery ran and chose no proxy, so ForUrl does not fall back to the fixed setting.
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !proxy) return std::optional<ProxyEndpoint>();
    return Proxy::FromSettings(Text(proxy), Text(bypass), url);
}

}  // namespace

namespace Windows {

bool DiscoverProxy(bool autoDetect, const std::wstring& scriptUrl, const ProxyQuery& query,
                   WINHTTP_PROXY_INFO& info) {
    if (autoDetect) {
        WINHTTP_AUTOPROXY_OPTIONS options{};
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        options.fAutoLogonIfChallenged = FALSE;
        if (query(options, info)) return true;
    }
    if (scriptUrl.empty()) return false;
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = scriptUrl.c_str();
    options.fAutoLogonIfChallenged = FALSE;
    if (query(options, info)) return true;
    // Only a login failure is retried, this time with auto-logon; any other error ends discovery.
    if (GetLastError() != ERROR_WINHTTP_LOGIN_FAILURE) return false;
    options.fAutoLogonIfChallenged = TRUE;
    return query(options, info);
}

}  // namespace Windows

std::optional<ProxyEndpoint> Proxy::ForUrl(const std::string& url) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
    GlobalText scriptUrl(config.lpszAutoConfigUrl), proxy(config.lpszProxy), bypass(config.lpszProxyBypass);
    if (config.fAutoDetect || scriptUrl) {
        // An empty outer optional means discovery could not run, so the fixed setting below
        // applies; an engaged one is returned even when it holds no proxy.
        if (auto found = Discovered(url, config.fAutoDetect, scriptUrl)) return *found;
    }
    if (!proxy) return std::nullopt;
    return FromSettings(Text(proxy), Text(bypass), url);
}

}  // namespace Veridane::Os
