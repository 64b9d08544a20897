/*
 * Declares each record together with a Describe specialization. Its Members tuple pairs a field
 * name with a member pointer, and core/Json uses the pairs to encode and decode the record. The
 * defaults in the structs are what a fresh record holds, and so what an encoded request sends for
 * fields the caller leaves alone. LinkPollResponse derives from Enrollment, and its description
 * prepends Status to Enrollment's own members.
 */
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

namespace Veridane::Api {

struct HeartbeatRequest {
    // Starts as Core::Empty rather than absent, unlike ErrorResponse::Error.
    Core::Text Version = Core::Empty;
};

struct MonitoringRequest {
    bool Enabled = false;
    // Starts as "app"; SetMonitoring always replaces it with its own argument.
    Core::Text Reason = std::string("app");
};

struct MonitoringResponse {
    bool MonitoringOff = false;
    bool Changed = false;
};

struct TrustedNetworkRequest {
    Core::Text Kind = Core::Empty;
    Core::Text NetworkKey = Core::Empty;
    Core::Text Label = Core::Empty;
};

// Both times in milliseconds.
struct LatencySample {
    Core::Text Domain = Core::Empty;
    std::int32_t VeridaneMs = 0;
    std::int32_t NetworkMs = 0;
};

struct ErrorResponse {
    // Absent by default, so ErrorText can tell a body without an Error from one that has it.
    Core::Text Error;
};

struct MonitoredAppInfo {
    Core::Text Identifier = Core::Empty;
};

struct MonitoredAppsResponse {
    std::int32_t Version = 0;
    bool Monitoring = false;
    // Built in place as an empty list, so a fresh answer holds an empty list rather than an absent
    // one.
    Core::List<MonitoredAppInfo> Apps{std::in_place};
    // Stays 300 until an answer carries its own value.
    std::int32_t PollSeconds = 300;
};

struct AppSessionUpload {
    Core::Text EventId = Core::Empty;
    Core::Text AppIdentifier = Core::Empty;
    Base::DateTimeOffset StartedAt;
    Base::DateTimeOffset EndedAt;
    Core::Text Precision = std::string("exact");
};

struct AppSessionsRequest {
    // Also starts as an empty list rather than absent; AppSessions overwrites it with the caller's
    // list.
    Core::List<AppSessionUpload> Sessions{std::in_place};
};

struct AppSessionsResponse {
    std::int32_t Accepted = 0;
    std::int32_t Ignored = 0;
    bool Monitoring = false;
};

struct LinkStartRequest {
    // Fixed at "windows"; LinkStart sets only Name.
    Core::Text Platform = std::string("windows");
    Core::Text Name = Core::Empty;
};

struct LinkStartResponse {
    Core::Text Code = Core::Empty;
    Core::Text Secret = Core::Empty;
    Core::Text VerifyUrl = Core::Empty;
    Base::DateTimeOffset ExpiresAt;
    // Seconds between polls.
    std::int32_t Interval = 3;
};

struct LinkPollRequest {
    Core::Text Secret = Core::Empty;
};

// An enrolment with the state of the link in front of it.
struct LinkPollResponse : Core::Enrollment {
    // The link's state is a member of its own, and every enrollment field comes from the base.
    Core::Text Status = Core::Empty;
};

struct ExchangeRequest {
    Core::Text Code = Core::Empty;
};

struct CheckResponse {
    bool Protected = false;
    // No default, so DeviceName stays absent unless the check answer carries it.
    Core::Text DeviceName;
    // An optional bool, so an answer can leave monitoring unknown, which is distinct from false.
    std::optional<bool> Monitoring;
};

}  // namespace Veridane::Api

namespace Veridane::Core::Json {

template <>
struct Describe<Api::HeartbeatRequest> {
    // The names follow the members' own spelling; ApiJson reads and writes them in the Wire form.
    static constexpr auto Members = std::tuple{
        Field("Version", &Api::HeartbeatRequest::Version),
    };
};

template <>
struct Describe<Api::MonitoringRequest> {
    static constexpr auto Members = std::tuple{
        Field("Enabled", &Api::MonitoringRequest::Enabled),
        Field("Reason", &Api::MonitoringRequest::Reason),
    };
};

template <>
struct Describe<Api::MonitoringResponse> {
    static constexpr auto Members = std::tuple{
        Field("MonitoringOff", &Api::MonitoringResponse::MonitoringOff),
        Field("Changed", &Api::MonitoringResponse::Changed),
    };
};

template <>
struct Describe<Api::TrustedNetworkRequest> {
    static constexpr auto Members = std::tuple{
        Field("Kind", &Api::TrustedNetworkRequest::Kind),
        Field("NetworkKey", &Api::TrustedNetworkRequest::NetworkKey),
        Field("Label", &Api::TrustedNetworkRequest::Label),
    };
};

template <>
struct Describe<Api::LatencySample> {
    static constexpr auto Members = std::tuple{
        Field("Domain", &Api::LatencySample::Domain),
        Field("VeridaneMs", &Api::LatencySample::VeridaneMs),
        Field("NetworkMs", &Api::LatencySample::NetworkMs),
    };
};

template <>
struct Describe<Api::ErrorResponse> {
    static constexpr auto Members = std::tuple{
        Field("Error", &Api::ErrorResponse::Error),
    };
};

template <>
struct Describe<Api::MonitoredAppInfo> {
    static constexpr auto Members = std::tuple{
        Field("Identifier", &Api::MonitoredAppInfo::Identifier),
    };
};

// Apps is read item by item through MonitoredAppInfo's own description.
template <>
struct Describe<Api::MonitoredAppsResponse> {
    static constexpr auto Members = std::tuple{
        Field("Version", &Api::MonitoredAppsResponse::Version),
        Field("Monitoring", &Api::MonitoredAppsResponse::Monitoring),
        Field("Apps", &Api::MonitoredAppsResponse::Apps),
        Field("PollSeconds", &Api::MonitoredAppsResponse::PollSeconds),
    };
};

// Both times go through core/Json's handling of Base::DateTimeOffset.
template <>
struct Describe<Api::AppSessionUpload> {
    static constexpr auto Members = std::tuple{
        Field("EventId", &Api::AppSessionUpload::EventId),
        Field("AppIdentifier", &Api::AppSessionUpload::AppIdentifier),
        Field("StartedAt", &Api::AppSessionUpload::StartedAt),
        Field("EndedAt", &Api::AppSessionUpload::EndedAt),
        Field("Precision", &Api::AppSessionUpload::Precision),
    };
};

template <>
struct Describe<Api::AppSessionsRequest> {
    static constexpr auto Members = std::tuple{
        Field("Sessions", &Api::AppSessionsRequest::Sessions),
    };
};

template <>
struct Describe<Api::AppSessionsResponse> {
    static constexpr auto Members = std::tuple{
        Field("Accepted", &Api::AppSessionsResponse::Accepted),
        Field("Ignored", &Api::AppSessionsResponse::Ignored),
        Field("Monitoring", &Api::AppSessionsResponse::Monitoring),
    };
};

template <>
struct Describe<Api::LinkStartRequest> {
    static constexpr auto Members = std::tuple{
        Field("Platform", &Api::LinkStartRequest::Platform),
        Field("Name", &Api::LinkStartRequest::Name),
    };
};

template <>
struct Describe<Api::LinkStartResponse> {
    static constexpr auto Members = std::tuple{
        Field("Code", &Api::LinkStartResponse::Code),
        Field("Secret", &Api::LinkStartResponse::Secret),
        Field("VerifyUrl", &Api::LinkStartResponse::VerifyUrl),
        Field("ExpiresAt", &Api::LinkStartResponse::ExpiresAt),
        Field("Interval", &Api::LinkStartResponse::Interval),
    };
};

template <>
struct Describe<Api::LinkPollRequest> {
    static constexpr auto Members = std::tuple{
        Field("Secret", &Api::LinkPollRequest::Secret),
    };
};

template <>
struct Describe<Api::LinkPollResponse> {
    // tuple_cat puts Status first, then every member that Describe<Enrollment> lists, so a change
    // there reaches this record too. Pointers to Enrollment's members apply here because
    // LinkPollResponse derives from it.
    static constexpr auto Members =
        std::tuple_cat(std::tuple{Field("Status", &Api::LinkPollResponse::Status)}, Describe<Enrollment>::Members);
};

template <>
struct Describe<Api::ExchangeRequest> {
    static constexpr auto Members = std::tuple{
        Field("Code", &Api::ExchangeRequest::Code),
    };
};

// Only these three fields are described, so any other field in a check answer goes unused.
template <>
struct Describe<Api::CheckResponse> {
    static constexpr auto Members = std::tuple{
        Field("Protected", &Api::CheckResponse::Protected),
        Field("DeviceName", &Api::CheckResponse::DeviceName),
        Field("Monitoring", &Api::CheckResponse::Monitoring),
    };
};

}  // namespace Veridane::Core::Json
