#pragma once
// The device API's request and answer records. The policy records that also travel on the API
// (AgentPolicy and the records inside it) are the agent records of core/AgentRecords.h.
// Texts and lists are optional because a JSON null from the service makes them absent.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/DateTime.h"
#include "core/AgentRecords.h"
#include "core/Json.h"

namespace Veridane::Core {

struct HeartbeatRequest {
    Text Version = Empty;
};

struct MonitoringRequest {
    bool Enabled = false;
    Text Reason = std::string("app");
};

struct MonitoringResponse {
    bool MonitoringOff = false;
    bool Changed = false;
};

struct TrustedNetworkRequest {
    Text Kind = Empty;
    Text NetworkKey = Empty;
    Text Label = Empty;
};

// Both times in milliseconds.
struct LatencySample {
    Text Domain = Empty;
    std::int32_t VeridaneMs = 0;
    std::int32_t NetworkMs = 0;
};

struct ErrorResponse {
    Text Error;
};

struct MonitoredAppInfo {
    Text Identifier = Empty;
};

struct MonitoredAppsResponse {
    std::int32_t Version = 0;
    bool Monitoring = false;
    List<MonitoredAppInfo> Apps{std::in_place};
    std::int32_t PollSeconds = 300;
};

struct AppSessionUpload {
    Text EventId = Empty;
    Text AppIdentifier = Empty;
    DateTimeOffset StartedAt;
    DateTimeOffset EndedAt;
    Text Precision = std::string("exact");
};

struct AppSessionsRequest {
    List<AppSessionUpload> Sessions{std::in_place};
};

struct AppSessionsResponse {
    std::int32_t Accepted = 0;
    std::int32_t Ignored = 0;
    bool Monitoring = false;
};

struct LinkStartRequest {
    Text Platform = std::string("windows");
    Text Name = Empty;
};

struct LinkStartResponse {
    Text Code = Empty;
    Text Secret = Empty;
    Text VerifyUrl = Empty;
    DateTimeOffset ExpiresAt;
    // Seconds between polls.
    std::int32_t Interval = 3;
};

struct LinkPollRequest {
    Text Secret = Empty;
};

// An enrolment with the state of the link in front of it.
struct LinkPollResponse : Enrollment {
    Text Status = Empty;
};

struct ExchangeRequest {
    Text Code = Empty;
};

struct CheckResponse {
    bool Protected = false;
    Text DeviceName;
    std::optional<bool> Monitoring;
};

}  // namespace Veridane::Core

namespace Veridane::Core::Json {

template <>
struct Describe<HeartbeatRequest> {
    static constexpr auto Members = std::tuple{
        Field("Version", &HeartbeatRequest::Version),
    };
};

template <>
struct Describe<MonitoringRequest> {
    static constexpr auto Members = std::tuple{
        Field("Enabled", &MonitoringRequest::Enabled),
        Field("Reason", &MonitoringRequest::Reason),
    };
};

template <>
struct Describe<MonitoringResponse> {
    static constexpr auto Members = std::tuple{
        Field("MonitoringOff", &MonitoringResponse::MonitoringOff),
        Field("Changed", &MonitoringResponse::Changed),
    };
};

template <>
struct Describe<TrustedNetworkRequest> {
    static constexpr auto Members = std::tuple{
        Field("Kind", &TrustedNetworkRequest::Kind),
        Field("NetworkKey", &TrustedNetworkRequest::NetworkKey),
        Field("Label", &TrustedNetworkRequest::Label),
    };
};

template <>
struct Describe<LatencySample> {
    static constexpr auto Members = std::tuple{
        Field("Domain", &LatencySample::Domain),
        Field("VeridaneMs", &LatencySample::VeridaneMs),
        Field("NetworkMs", &LatencySample::NetworkMs),
    };
};

template <>
struct Describe<ErrorResponse> {
    static constexpr auto Members = std::tuple{
        Field("Error", &ErrorResponse::Error),
    };
};

template <>
struct Describe<MonitoredAppInfo> {
    static constexpr auto Members = std::tuple{
        Field("Identifier", &MonitoredAppInfo::Identifier),
    };
};

template <>
struct Describe<MonitoredAppsResponse> {
    static constexpr auto Members = std::tuple{
        Field("Version", &MonitoredAppsResponse::Version),
        Field("Monitoring", &MonitoredAppsResponse::Monitoring),
        Field("Apps", &MonitoredAppsResponse::Apps),
        Field("PollSeconds", &MonitoredAppsResponse::PollSeconds),
    };
};

template <>
struct Describe<AppSessionUpload> {
    static constexpr auto Members = std::tuple{
        Field("EventId", &AppSessionUpload::EventId),
        Field("AppIdentifier", &AppSessionUpload::AppIdentifier),
        Field("StartedAt", &AppSessionUpload::StartedAt),
        Field("EndedAt", &AppSessionUpload::EndedAt),
        Field("Precision", &AppSessionUpload::Precision),
    };
};

template <>
struct Describe<AppSessionsRequest> {
    static constexpr auto Members = std::tuple{
        Field("Sessions", &AppSessionsRequest::Sessions),
    };
};

template <>
struct Describe<AppSessionsResponse> {
    static constexpr auto Members = std::tuple{
        Field("Accepted", &AppSessionsResponse::Accepted),
        Field("Ignored", &AppSessionsResponse::Ignored),
        Field("Monitoring", &AppSessionsResponse::Monitoring),
    };
};

template <>
struct Describe<LinkStartRequest> {
    static constexpr auto Members = std::tuple{
        Field("Platform", &LinkStartRequest::Platform),
        Field("Name", &LinkStartRequest::Name),
    };
};

template <>
struct Describe<LinkStartResponse> {
    static constexpr auto Members = std::tuple{
        Field("Code", &LinkStartResponse::Code),
        Field("Secret", &LinkStartResponse::Secret),
        Field("VerifyUrl", &LinkStartResponse::VerifyUrl),
        Field("ExpiresAt", &LinkStartResponse::ExpiresAt),
        Field("Interval", &LinkStartResponse::Interval),
    };
};

template <>
struct Describe<LinkPollRequest> {
    static constexpr auto Members = std::tuple{
        Field("Secret", &LinkPollRequest::Secret),
    };
};

template <>
struct Describe<LinkPollResponse> {
    static constexpr auto Members =
        std::tuple_cat(std::tuple{Field("Status", &LinkPollResponse::Status)}, Describe<Enrollment>::Members);
};

template <>
struct Describe<ExchangeRequest> {
    static constexpr auto Members = std::tuple{
        Field("Code", &ExchangeRequest::Code),
    };
};

template <>
struct Describe<CheckResponse> {
    static constexpr auto Members = std::tuple{
        Field("Protected", &CheckResponse::Protected),
        Field("DeviceName", &CheckResponse::DeviceName),
        Field("Monitoring", &CheckResponse::Monitoring),
    };
};

}  // namespace Veridane::Core::Json
