#pragma once
// The wire form of the device API's and the pipe's records: camelCase names, compact text, the
// one codec of core/Json.h. Only the records listed here travel; any other type has no contract.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/AgentRecords.h"
#include "core/Json.h"
#include "core/api/ApiRecords.h"
#include "core/api/IpcMessages.h"

namespace Veridane::Api::ApiJson {

template <class T, class... Types>
inline constexpr bool OneOf = (std::is_same_v<T, Types> || ...);

template <class T>
concept Contract = Core::Json::Described<T> &&
    OneOf<T, HeartbeatRequest, Core::AgentPolicy, MonitoringRequest, MonitoringResponse, TrustedNetworkRequest,
          LatencySample, ErrorResponse, MonitoredAppsResponse, MonitoredAppInfo, AppSessionsRequest, AppSessionUpload,
          AppSessionsResponse, LinkStartRequest, LinkStartResponse, LinkPollRequest, LinkPollResponse, ExchangeRequest,
          Core::Enrollment, CheckResponse, Core::DeviceInfo, Core::TrustedNetworkInfo, Core::DomainExceptionInfo,
          Core::PolicyLinks, Core::ReleaseInfo, IpcRequest, IpcResponse, AppStatus, NetworkStatus, LinkStatus,
          AppWatchPolicy, Core::AppSessionReport>;

// One compact JSON object without a line break, which the pipe's line framing relies on.
// Throws Json::JsonError only for text that is not valid UTF-8.
template <Contract T>
std::string Encode(const T& record) {
    return Core::Json::Encode(record, Base::Json::Form::Wire);
}

template <Contract T>
std::string Encode(const std::optional<T>& record) {
    return record ? Encode(*record) : std::string("null");
}

// A record, no record for the JSON literal null, or the reading failure.
template <Contract T>
Core::Json::Decoded<T> Decode(std::string_view text) {
    return Core::Json::Decode<T>(text, Base::Json::Form::Wire);
}

}  // namespace Veridane::Api::ApiJson
