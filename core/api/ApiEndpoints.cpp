// The device API's operations and the check request: each fills its request record, sends it
// and hands the result back as it came.
#include "base/Version.h"
#include "core/api/ApiClient.h"

namespace Veridane::Api {

// Posts the running program version, and the answer decodes straight into the agent policy.
ApiResult<Core::AgentPolicy> ApiClient::Heartbeat(std::stop_token stop) {
    HeartbeatRequest request;
    request.Version = std::string(Base::ProgramVersion);
    return Post<Core::AgentPolicy>("/api/device/heartbeat", request, stop);
}

// A GET of the trusted-network path, decoded as the same AgentPolicy that Heartbeat returns.
ApiResult<Core::AgentPolicy> ApiClient::LegacyPolicy(std::stop_token stop) {
    return Send<Core::AgentPolicy>("GET", "/api/device/trusted-networks", std::nullopt, stop);
}

ApiResult<MonitoringResponse> ApiClient::SetMonitoring(bool enabled, std::string reason, std::stop_token stop) {
    MonitoringRequest request;
    request.Enabled = enabled;
    request.Reason = std::move(reason);
    return Post<MonitoringResponse>("/api/device/monitoring", request, stop);
}

// Answered with ErrorResponse, so a successful result carries at most an Error text.
ApiResult<ErrorResponse> ApiClient::RequestTrustedNetwork(std::string kind, std::string key, std::string label,
                                                          std::stop_token stop) {
    TrustedNetworkRequest request;
    request.Kind = std::move(kind);
    request.NetworkKey = std::move(key);
    request.Label = std::move(label);
    return Post<ErrorResponse>("/api/device/trusted-networks/request", request, stop);
}

ApiResult<ErrorResponse> ApiClient::Latency(const LatencySample& sample, std::stop_token stop) {
    return Post<ErrorResponse>("/api/device/domain-latency", sample, stop);
}

ApiResult<MonitoredAppsResponse> ApiClient::MonitoredApps(std::stop_token stop) {
    return Send<MonitoredAppsResponse>("GET", "/api/device/monitored-apps", std::nullopt, stop);
}

// The whole list is copied into the request record before it is encoded.
ApiResult<AppSessionsResponse> ApiClient::AppSessions(const Core::List<AppSessionUpload>& sessions,
                                                      std::stop_token stop) {
    AppSessionsRequest request;
    request.Sessions = sessions;
    return Post<AppSessionsResponse>("/api/device/app-sessions", request, stop);
}

ApiResult<LinkStartResponse> ApiClient::LinkStart(std::string deviceName, std::stop_token stop) {
    LinkStartRequest request;
    request.Name = std::move(deviceName);
    return Post<LinkStartResponse>("/api/device/link", request, stop);
}

ApiResult<LinkPollResponse> ApiClient::LinkPoll(std::string secret, std::stop_token stop) {
    LinkPollRequest request;
    request.Secret = std::move(secret);
    return Post<LinkPollResponse>("/api/device/link/poll", request, stop);
}

// Posted under the enroll path rather than the device path. When the client has no token, no
// Authorization header is sent.
ApiResult<Core::Enrollment> ApiClient::Exchange(std::string code, std::stop_token stop) {
    ExchangeRequest request;
    request.Code = std::move(code);
    return Post<Core::Enrollment>("/api/enroll/exchange", request, stop);
}

// Percent-encodes every byte outside the RFC 3986 unreserved set, one byte at a time, so
// multi-byte UTF-8 stays whole: a space becomes %20 and "é" becomes %C3%A9.
std::string ApiClient::CheckAddress(std::string_view origin, std::string_view nonce) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    std::string url(origin);
    url += "/api/check?nonce=";
    for (unsigned char c : nonce) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            // High nibble, then low nibble, in upper-case hex: byte 0x2F gives "%2F".
            url += Hex[c >> 4];
            url += Hex[c & 0xF];
        }
    }
    return url;
}

// Built from the absolute address, so the device token never goes to the check origin.
ApiResult<CheckResponse> ApiClient::Check(std::string_view origin, std::string_view nonce, std::stop_token stop) {
    // Nothing is prepended and no header is set, so the request goes only to the origin the caller
    // names.
    Http::HttpRequest request;
    request.Method = "GET";
    request.Url = CheckAddress(origin, nonce);
    return SendAbsolute<CheckResponse>(std::move(request), stop);
}

}  // namespace Veridane::Api
