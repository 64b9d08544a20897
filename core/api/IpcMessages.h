#pragma once
// The records that cross the agent pipe: one IpcRequest line from the tray, one IpcResponse
// line back. Members the program always fills are still optional in type, because a JSON null
// from the other end makes them absent.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/DateTime.h"
#include "base/Version.h"
#include "core/AgentRecords.h"
#include "core/Json.h"

namespace Veridane::Core {

struct IpcRequest {
    Text Command = std::string("status");
    Text Code;
    std::optional<bool> Enabled;
    List<AppSessionReport> Sessions;
};

// The network the PC is on: Kind is "wifi", "wired" or "none".
struct NetworkStatus {
    Text Kind = std::string("none");
    Text Label = Empty;
    bool Trusted = false;
    bool Pending = false;
};

// A browser link waiting for confirmation.
struct LinkStatus {
    Text Code = Empty;
    Text VerifyUrl = Empty;
    DateTimeOffset ExpiresAt;
};

struct AppWatchPolicy {
    bool Enabled = false;
    List<std::string> Identifiers{std::in_place};
};

// The agent's status as the tray shows it. State is "unlinked", "linking", "on" or "off";
// Protection is "unknown", "checking", "verified", "unverified" or "trusted".
struct AppStatus {
    Text State = std::string("unlinked");
    Text Version = std::string(ProgramVersion);
    Text BaseUrl = Empty;
    Text DeviceName;
    Text OwnerName;
    bool Subscription = true;
    Text Protection = std::string("unknown");
    Text ProtectionDetail;
    std::optional<DateTimeOffset> VerifiedAt;
    std::optional<DateTimeOffset> LastHeartbeat;
    bool ServerReachable = true;
    Text LastError;
    std::optional<NetworkStatus> Network;
    std::optional<LinkStatus> Link;
    Text Notice;
    std::optional<PolicyLinks> Links;
    std::optional<ReleaseInfo> Update;
    Text UpdateStatus;
    bool PlainDns = false;
    std::int32_t ExceptionCount = 0;
    bool ReportPending = false;
    std::optional<DateTimeOffset> OffSince;
};

struct IpcResponse {
    bool Ok = false;
    Text Message;
    std::optional<AppStatus> Status;
    std::optional<AppWatchPolicy> Apps;
};

}  // namespace Veridane::Core

namespace Veridane::Core::Json {

template <>
struct Describe<IpcRequest> {
    static constexpr auto Members = std::tuple{
        Field("Command", &IpcRequest::Command),
        Field("Code", &IpcRequest::Code),
        Field("Enabled", &IpcRequest::Enabled),
        Field("Sessions", &IpcRequest::Sessions),
    };
};

template <>
struct Describe<NetworkStatus> {
    static constexpr auto Members = std::tuple{
        Field("Kind", &NetworkStatus::Kind),
        Field("Label", &NetworkStatus::Label),
        Field("Trusted", &NetworkStatus::Trusted),
        Field("Pending", &NetworkStatus::Pending),
    };
};

template <>
struct Describe<LinkStatus> {
    static constexpr auto Members = std::tuple{
        Field("Code", &LinkStatus::Code),
        Field("VerifyUrl", &LinkStatus::VerifyUrl),
        Field("ExpiresAt", &LinkStatus::ExpiresAt),
    };
};

template <>
struct Describe<AppWatchPolicy> {
    static constexpr auto Members = std::tuple{
        Field("Enabled", &AppWatchPolicy::Enabled),
        Field("Identifiers", &AppWatchPolicy::Identifiers),
    };
};

template <>
struct Describe<AppStatus> {
    static constexpr auto Members = std::tuple{
        Field("State", &AppStatus::State),
        Field("Version", &AppStatus::Version),
        Field("BaseUrl", &AppStatus::BaseUrl),
        Field("DeviceName", &AppStatus::DeviceName),
        Field("OwnerName", &AppStatus::OwnerName),
        Field("Subscription", &AppStatus::Subscription),
        Field("Protection", &AppStatus::Protection),
        Field("ProtectionDetail", &AppStatus::ProtectionDetail),
        Field("VerifiedAt", &AppStatus::VerifiedAt),
        Field("LastHeartbeat", &AppStatus::LastHeartbeat),
        Field("ServerReachable", &AppStatus::ServerReachable),
        Field("LastError", &AppStatus::LastError),
        Field("Network", &AppStatus::Network),
        Field("Link", &AppStatus::Link),
        Field("Notice", &AppStatus::Notice),
        Field("Links", &AppStatus::Links),
        Field("Update", &AppStatus::Update),
        Field("UpdateStatus", &AppStatus::UpdateStatus),
        Field("PlainDns", &AppStatus::PlainDns),
        Field("ExceptionCount", &AppStatus::ExceptionCount),
        Field("ReportPending", &AppStatus::ReportPending),
        Field("OffSince", &AppStatus::OffSince),
    };
};

template <>
struct Describe<IpcResponse> {
    static constexpr auto Members = std::tuple{
        Field("Ok", &IpcResponse::Ok),
        Field("Message", &IpcResponse::Message),
        Field("Status", &IpcResponse::Status),
        Field("Apps", &IpcResponse::Apps),
    };
};

}  // namespace Veridane::Core::Json
