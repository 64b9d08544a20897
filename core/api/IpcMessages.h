/*
 * Defines the request and response records that cross the agent pipe, plus the Describe
 * specialisations that give Core::Json a name for each member. Each Describe lists Field entries
 * in a tuple, pairing a JSON key with a member pointer. Here every key is spelled the same as its
 * C++ member. Nested records need a Describe of their own: NetworkStatus and LinkStatus sit inside
 * AppStatus, and AppStatus and AppWatchPolicy sit inside IpcResponse. A member added to a struct
 * is named to the Json layer only once a Field for it is added too.
 */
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

namespace Veridane::Api {

// One command from the tray. A default-constructed request asks for "status", and Code, Enabled
// and Sessions carry whatever arguments the command takes.
struct IpcRequest {
    Core::Text Command = std::string("status");
    Core::Text Code;
    // Three states: absent, true or false. The request can therefore leave a switch alone rather
    // than forcing it off.
    std::optional<bool> Enabled;
    Core::List<Core::AppSessionReport> Sessions;
};

// The network the PC is on: Kind is "wifi", "wired" or "none".
struct NetworkStatus {
    Core::Text Kind = std::string("none");
    Core::Text Label = Core::Empty;
    bool Trusted = false;
    bool Pending = false;
};

// A browser link waiting for confirmation.
struct LinkStatus {
    Core::Text Code = Core::Empty;
    Core::Text VerifyUrl = Core::Empty;
    Base::DateTimeOffset ExpiresAt;
};

// The list of identifiers the agent watches, and whether watching is on.
struct AppWatchPolicy {
    bool Enabled = false;
    // Built with std::in_place rather than left default, unlike Sessions in IpcRequest.
    Core::List<std::string> Identifiers{std::in_place};
};

// The agent's status as the tray shows it. State is "unlinked", "linking", "on" or "off";
// Protection is "unknown", "checking", "verified", "unverified" or "trusted".
struct AppStatus {
    Core::Text State = std::string("unlinked");
    // Starts as the running build's Base::ProgramVersion, so each new AppStatus reports this
    // program's version without being set.
    Core::Text Version = std::string(Base::ProgramVersion);
    Core::Text BaseUrl = Core::Empty;
    Core::Text DeviceName;
    Core::Text OwnerName;
    // Subscription and ServerReachable start true. A fresh status shows no subscription or server
    // problem until code sets otherwise.
    bool Subscription = true;
    Core::Text Protection = std::string("unknown");
    Core::Text ProtectionDetail;
    // VerifiedAt, LastHeartbeat and OffSince are optional timestamps, absent until something
    // records them.
    std::optional<Base::DateTimeOffset> VerifiedAt;
    std::optional<Base::DateTimeOffset> LastHeartbeat;
    bool ServerReachable = true;
    Core::Text LastError;
    std::optional<NetworkStatus> Network;
    std::optional<LinkStatus> Link;
    Core::Text Notice;
    std::optional<Core::PolicyLinks> Links;
    std::optional<Core::ReleaseInfo> Update;
    Core::Text UpdateStatus;
    bool PlainDns = false;
    // Kept as a fixed 32-bit integer so the count has the same width on both ends of the pipe.
    std::int32_t ExceptionCount = 0;
    bool ReportPending = false;
    std::optional<Base::DateTimeOffset> OffSince;
};

// Ok starts false, so a response counts as success only when code marks it so. Status and Apps are
// present only for the commands that fill them.
struct IpcResponse {
    bool Ok = false;
    Core::Text Message;
    std::optional<AppStatus> Status;
    std::optional<AppWatchPolicy> Apps;
};

}  // namespace Veridane::Api

namespace Veridane::Core::Json {

// The strings here are the wire keys. Renaming a C++ member leaves the JSON unchanged unless its
// string changes as well.
template <>
struct Describe<Api::IpcRequest> {
    static constexpr auto Members = std::tuple{
        Field("Command", &Api::IpcRequest::Command),
        Field("Code", &Api::IpcRequest::Code),
        Field("Enabled", &Api::IpcRequest::Enabled),
        Field("Sessions", &Api::IpcRequest::Sessions),
    };
};

template <>
struct Describe<Api::NetworkStatus> {
    static constexpr auto Members = std::tuple{
        Field("Kind", &Api::NetworkStatus::Kind),
        Field("Label", &Api::NetworkStatus::Label),
        Field("Trusted", &Api::NetworkStatus::Trusted),
        Field("Pending", &Api::NetworkStatus::Pending),
    };
};

template <>
struct Describe<Api::LinkStatus> {
    static constexpr auto Members = std::tuple{
        Field("Code", &Api::LinkStatus::Code),
        Field("VerifyUrl", &Api::LinkStatus::VerifyUrl),
        Field("ExpiresAt", &Api::LinkStatus::ExpiresAt),
    };
};

template <>
struct Describe<Api::AppWatchPolicy> {
    static constexpr auto Members = std::tuple{
        Field("Enabled", &Api::AppWatchPolicy::Enabled),
        Field("Identifiers", &Api::AppWatchPolicy::Identifiers),
    };
};

// All 22 AppStatus members are listed, in the order the struct declares them.
template <>
struct Describe<Api::AppStatus> {
    static constexpr auto Members = std::tuple{
        Field("State", &Api::AppStatus::State),
        Field("Version", &Api::AppStatus::Version),
        Field("BaseUrl", &Api::AppStatus::BaseUrl),
        Field("DeviceName", &Api::AppStatus::DeviceName),
        Field("OwnerName", &Api::AppStatus::OwnerName),
        Field("Subscription", &Api::AppStatus::Subscription),
        Field("Protection", &Api::AppStatus::Protection),
        Field("ProtectionDetail", &Api::AppStatus::ProtectionDetail),
        Field("VerifiedAt", &Api::AppStatus::VerifiedAt),
        Field("LastHeartbeat", &Api::AppStatus::LastHeartbeat),
        Field("ServerReachable", &Api::AppStatus::ServerReachable),
        Field("LastError", &Api::AppStatus::LastError),
        Field("Network", &Api::AppStatus::Network),
        Field("Link", &Api::AppStatus::Link),
        Field("Notice", &Api::AppStatus::Notice),
        Field("Links", &Api::AppStatus::Links),
        Field("Update", &Api::AppStatus::Update),
        Field("UpdateStatus", &Api::AppStatus::UpdateStatus),
        Field("PlainDns", &Api::AppStatus::PlainDns),
        Field("ExceptionCount", &Api::AppStatus::ExceptionCount),
        Field("ReportPending", &Api::AppStatus::ReportPending),
        Field("OffSince", &Api::AppStatus::OffSince),
    };
};

// Status and Apps are optional records that have Describe specialisations of their own above.
template <>
struct Describe<Api::IpcResponse> {
    static constexpr auto Members = std::tuple{
        Field("Ok", &Api::IpcResponse::Ok),
        Field("Message", &Api::IpcResponse::Message),
        Field("Status", &Api::IpcResponse::Status),
        Field("Apps", &Api::IpcResponse::Apps),
    };
};

}  // namespace Veridane::Core::Json
