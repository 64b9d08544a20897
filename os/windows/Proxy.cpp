#include <windows.h>

#include <winhttp.h>

#include <memory>

#include "os/Proxy.h"
#include "os/windows/Wide.h"

namespace Veridane::Os {

namespace {

struct GlobalFreeText {
    void operator()(wchar_t* text) const { ::GlobalFree(text); }
};
using GlobalText = std::unique_ptr<wchar_t, GlobalFreeText>;

std::string Text(const GlobalText& text) { return text ? Windows::Narrow(text.get()) : std::string(); }

// One WinHTTP session for the process: WinHTTP caches what auto-detection found per session.
HINTERNET Session() {
    static HINTERNET session = ::WinHttpOpen(L"Veridane", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                             WINHTTP_NO_PROXY_BYPASS, 0);
    return session;
}

// What a script or auto-detection decided; none when they could not run.
std::optional<std::optional<ProxyEndpoint>> Discovered(const std::string& url, bool autoDetect, const GlobalText& scriptUrl) {
    HINTERNET session = Session();
    if (!session) return std::nullopt;
    WINHTTP_AUTOPROXY_OPTIONS options{};
    std::wstring script = scriptUrl ? std::wstring(scriptUrl.get()) : std::wstring();
    if (!script.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = script.c_str();
    }
    if (autoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    std::wstring wideUrl = Windows::Wide(url);
    if (!::WinHttpGetProxyForUrl(session, wideUrl.c_str(), &options, &info)) return std::nullopt;
    GlobalText proxy(info.lpszProxy), bypass(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !proxy) return std::optional<ProxyEndpoint>();
    return Proxy::FromSettings(Text(proxy), Text(bypass), url);
}

}  // namespace

std::optional<ProxyEndpoint> Proxy::ForUrl(const std::string& url) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
    GlobalText scriptUrl(config.lpszAutoConfigUrl), proxy(config.lpszProxy), bypass(config.lpszProxyBypass);
    if (config.fAutoDetect || scriptUrl) {
        if (auto found = Discovered(url, config.fAutoDetect, scriptUrl)) return *found;
    }
    if (!proxy) return std::nullopt;
    return FromSettings(Text(proxy), Text(bypass), url);
}

}  // namespace Veridane::Os
