/*
 * Plain structs hold the agent's saved configuration, the policy it gets, update-install
 * bookkeeping and the spool of app sessions, and each has a Describe specialization that names its
 * members for Core::Json. The structs carry no behaviour beyond AgentConfig::Linked and defaulted
 * equality; reading and writing belong to the generic code that walks each Members tuple. Optional
 * text and optional lists let a record tell a missing value from an empty one, so defaults below
 * pick which of the two a fresh record starts with.
 */
#pragma once
// The agent's plain data records: configuration, policy, installer bookkeeping and app-activity
// spool. Absent and empty text are distinct; lists, their elements and nested records may be
// absent too (only a JSON null in a document makes them so).
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/DateTime.h"
#include "core/Json.h"

namespace Veridane::Core {

using Text = std::optional<std::string>;
// Absence works at two levels: the whole list may be absent, and each element may be absent on its
// own, so a list can hold a mix of values and nulls.
template <class T>
using List = std::optional<std::vector<std::optional<T>>>;

// A present but empty string: members initialised from it start engaged, while a bare Text member
// starts absent; the defaulted comparisons below treat the two as unequal.
inline const Text Empty = std::string();

struct PendingReport {
    bool Enabled = false;
    // The default reason is present and set to "app", not left absent.
    Text Reason = std::string("app");
    Base::DateTimeOffset At;
};

// Fields with no initialiser start absent, so a fresh config has no token or server and Linked()
// is false.
struct AgentConfig {
    Text Token;
    Text DeviceName;
    Text OwnerName;
    Text Server;
    Text ServerV6;
    Text DohUrl;
    Text BaseUrl;
    Text CheckUrl;
    bool PlainDns = false;
    Text PolicyIp;
    bool MonitoringEnabled = true;
    std::optional<Base::DateTimeOffset> OffSince;
    std::optional<Core::PendingReport> PendingReport;
    bool Adopted = false;
    Text RejectedAdoption;
    // Defaults to 2 when a record is built in code.
    std::int32_t Schema = 2;

    // Both values must be present and non-empty: Token "t" with Server absent, or with Server "",
    // gives false.
    bool Linked() const { return Token && !Token->empty() && Server && !Server->empty(); }
};

struct DeviceInfo {
    Text Id = Empty;
    Text Name = Empty;
    Text Platform = Empty;

    // Member-by-member comparison, so Id absent and Id "" make two records unequal.
    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct Enrollment {
    Text Token = Empty;
    Text DeviceName = Empty;
    Text DohUrl = Empty;
    Text ResolverIp;
    Text ResolverIpv6;
    bool PlainDns = false;
    Text CheckUrl;
    Text AppName;
    Text OwnerName;

    // Needed so the defaulted comparison of AgentPolicy, which holds an optional Enrollment,
    // compiles.
    friend bool operator==(const Enrollment&, const Enrollment&) = default;
};

struct TrustedNetworkInfo {
    Text Kind = Empty;
    Text Key = Empty;
    Text Label = Empty;
    Text Status = Empty;

    friend bool operator==(const TrustedNetworkInfo&, const TrustedNetworkInfo&) = default;
};

struct DomainExceptionInfo {
    Text Domain = Empty;
    bool IncludeSubdomains = false;

    friend bool operator==(const DomainExceptionInfo&, const DomainExceptionInfo&) = default;
};

struct PolicyLinks {
    Text Dashboard;
    Text Device;
    Text TrustedNetworks;
    Text DomainExceptions;
    Text Billing;

    friend bool operator==(const PolicyLinks&, const PolicyLinks&) = default;
};

struct ReleaseInfo {
    Text Version = Empty;
    Text Url = Empty;
    Text Sha256;
    // Starts true, unlike the other flags here, which start false.
    bool AutoUpdate = true;

    friend bool operator==(const ReleaseInfo&, const ReleaseInfo&) = default;
};

// Compared as a whole through its defaulted operator==, which needs DeviceInfo, Enrollment,
// PolicyLinks, ReleaseInfo and the list element types to be comparable too.
struct AgentPolicy {
    std::int32_t Version = 0;
    std::optional<DeviceInfo> Device;
    Text OwnerName;
    // Monitoring and MonitoringOff are separate flags with separate defaults, true and false.
    bool Monitoring = true;
    bool MonitoringOff = false;
    std::optional<Core::Enrollment> Enrollment;
    Text CheckHost;
    // std::in_place makes each list start present and empty rather than absent.
    List<std::string> WifiSsids{std::in_place};
    List<std::string> WiredFingerprints{std::in_place};
    List<TrustedNetworkInfo> TrustedNetworks{std::in_place};
    List<DomainExceptionInfo> DomainExceptions{std::in_place};
    List<std::string> ProbeDomains{std::in_place};
    std::optional<PolicyLinks> Links;
    std::optional<ReleaseInfo> Update;
    // Starts at 60, while MonitoredAppsCache starts its own at 300.
    std::int32_t PollSeconds = 60;

    friend bool operator==(const AgentPolicy&, const AgentPolicy&) = default;
};

// No operator== is declared, so two states cannot be compared with == as they stand.
struct UpdateState {
    Text Installing;
    Text InstallingFrom;
    std::optional<Base::DateTimeOffset> InstallStartedAt;
    std::optional<std::int32_t> InstallerPid;
    Text Attempted;
    // Starts at 0 and is a signed 32-bit count.
    std::int32_t Failures = 0;
    std::optional<Base::DateTimeOffset> RetryAfter;
};

struct MonitoredAppsCache {
    bool Monitoring = false;
    // Starts present and empty, as in AgentPolicy.
    List<std::string> Identifiers{std::in_place};
    Base::DateTimeOffset FetchedAt;
    std::int32_t PollSeconds = 300;
};

// Holds the fields of AppSessionReport plus who reported the session and when.
struct SpooledAppSession {
    Text Id = Empty;
    Text App = Empty;
    Base::DateTimeOffset StartedAt;
    Base::DateTimeOffset EndedAt;
    bool Open = false;
    // Starts at 0 when no process is recorded.
    std::uint32_t ReporterPid = 0;
    // Windows file time of the reporting process's creation; 0 when it could not be read.
    std::int64_t ReporterStarted = 0;
    Base::DateTimeOffset ReportedAt;
};

// One app session as the tray reports it over the pipe; the spool's accept rules take these.
struct AppSessionReport {
    Text Id = Empty;
    Text App = Empty;
    Base::DateTimeOffset StartedAt;
    Base::DateTimeOffset EndedAt;
    bool Open = false;
};

struct AppActivityState {
    std::optional<MonitoredAppsCache> Apps;
    // Starts present and empty, while Apps starts absent.
    List<SpooledAppSession> Sessions{std::in_place};
};

}  // namespace Veridane::Core

namespace Veridane::Core::Json {

// Each Field pairs a JSON member name with a pointer to the struct member; the names here match
// the member names as written.
template <>
struct Describe<PendingReport> {
    static constexpr auto Members = std::tuple{
        Field("Enabled", &PendingReport::Enabled),
        Field("Reason", &PendingReport::Reason),
        Field("At", &PendingReport::At),
    };
};

// A member added to AgentConfig is left out of this list unless a Field is added too; Linked() is
// a method and has no entry.
template <>
struct Describe<AgentConfig> {
    // All sixteen data members appear, in declaration order, Schema last.
    static constexpr auto Members = std::tuple{
        Field("Token", &AgentConfig::Token),
        Field("DeviceName", &AgentConfig::DeviceName),
        Field("OwnerName", &AgentConfig::OwnerName),
        Field("Server", &AgentConfig::Server),
        Field("ServerV6", &AgentConfig::ServerV6),
        Field("DohUrl", &AgentConfig::DohUrl),
        Field("BaseUrl", &AgentConfig::BaseUrl),
        Field("CheckUrl", &AgentConfig::CheckUrl),
        Field("PlainDns", &AgentConfig::PlainDns),
        Field("PolicyIp", &AgentConfig::PolicyIp),
        Field("MonitoringEnabled", &AgentConfig::MonitoringEnabled),
        Field("OffSince", &AgentConfig::OffSince),
        Field("PendingReport", &AgentConfig::PendingReport),
        Field("Adopted", &AgentConfig::Adopted),
        Field("RejectedAdoption", &AgentConfig::RejectedAdoption),
        Field("Schema", &AgentConfig::Schema),
    };
};

// Lists the same three members that the defaulted comparison checks.
template <>
struct Describe<DeviceInfo> {
    static constexpr auto Members = std::tuple{
        Field("Id", &DeviceInfo::Id),
        Field("Name", &DeviceInfo::Name),
        Field("Platform", &DeviceInfo::Platform),
    };
};

template <>
struct Describe<Enrollment> {
    static constexpr auto Members = std::tuple{
        Field("Token", &Enrollment::Token),
        Field("DeviceName", &Enrollment::DeviceName),
        Field("DohUrl", &Enrollment::DohUrl),
        Field("ResolverIp", &Enrollment::ResolverIp),
        Field("ResolverIpv6", &Enrollment::ResolverIpv6),
        Field("PlainDns", &Enrollment::PlainDns),
        Field("CheckUrl", &Enrollment::CheckUrl),
        Field("AppName", &Enrollment::AppName),
        Field("OwnerName", &Enrollment::OwnerName),
    };
};

template <>
struct Describe<TrustedNetworkInfo> {
    static constexpr auto Members = std::tuple{
        Field("Kind", &TrustedNetworkInfo::Kind),
        Field("Key", &TrustedNetworkInfo::Key),
        Field("Label", &TrustedNetworkInfo::Label),
        Field("Status", &TrustedNetworkInfo::Status),
    };
};

template <>
struct Describe<DomainExceptionInfo> {
    static constexpr auto Members = std::tuple{
        Field("Domain", &DomainExceptionInfo::Domain),
        Field("IncludeSubdomains", &DomainExceptionInfo::IncludeSubdomains),
    };
};

template <>
struct Describe<PolicyLinks> {
    static constexpr auto Members = std::tuple{
        Field("Dashboard", &PolicyLinks::Dashboard),
        Field("Device", &PolicyLinks::Device),
        Field("TrustedNetworks", &PolicyLinks::TrustedNetworks),
        Field("DomainExceptions", &PolicyLinks::DomainExceptions),
        Field("Billing", &PolicyLinks::Billing),
    };
};

template <>
struct Describe<ReleaseInfo> {
    static constexpr auto Members = std::tuple{
        Field("Version", &ReleaseInfo::Version),
        Field("Url", &ReleaseInfo::Url),
        Field("Sha256", &ReleaseInfo::Sha256),
        Field("AutoUpdate", &ReleaseInfo::AutoUpdate),
    };
};

// All fifteen members of AgentPolicy appear in declaration order, including the nested records and
// the four-level-optional lists.
template <>
struct Describe<AgentPolicy> {
    static constexpr auto Members = std::tuple{
        Field("Version", &AgentPolicy::Version),
        Field("Device", &AgentPolicy::Device),
        Field("OwnerName", &AgentPolicy::OwnerName),
        Field("Monitoring", &AgentPolicy::Monitoring),
        Field("MonitoringOff", &AgentPolicy::MonitoringOff),
        Field("Enrollment", &AgentPolicy::Enrollment),
        Field("CheckHost", &AgentPolicy::CheckHost),
        Field("WifiSsids", &AgentPolicy::WifiSsids),
        Field("WiredFingerprints", &AgentPolicy::WiredFingerprints),
        Field("TrustedNetworks", &AgentPolicy::TrustedNetworks),
        Field("DomainExceptions", &AgentPolicy::DomainExceptions),
        Field("ProbeDomains", &AgentPolicy::ProbeDomains),
        Field("Links", &AgentPolicy::Links),
        Field("Update", &AgentPolicy::Update),
        Field("PollSeconds", &AgentPolicy::PollSeconds),
    };
};

// Every member of UpdateState appears, including the optional time and pid values.
template <>
struct Describe<UpdateState> {
    static constexpr auto Members = std::tuple{
        Field("Installing", &UpdateState::Installing),
        Field("InstallingFrom", &UpdateState::InstallingFrom),
        Field("InstallStartedAt", &UpdateState::InstallStartedAt),
        Field("InstallerPid", &UpdateState::InstallerPid),
        Field("Attempted", &UpdateState::Attempted),
        Field("Failures", &UpdateState::Failures),
        Field("RetryAfter", &UpdateState::RetryAfter),
    };
};

template <>
struct Describe<MonitoredAppsCache> {
    static constexpr auto Members = std::tuple{
        Field("Monitoring", &MonitoredAppsCache::Monitoring),
        Field("Identifiers", &MonitoredAppsCache::Identifiers),
        Field("FetchedAt", &MonitoredAppsCache::FetchedAt),
        Field("PollSeconds", &MonitoredAppsCache::PollSeconds),
    };
};

template <>
struct Describe<SpooledAppSession> {
    // Covers the reporter fields too, so a spooled session keeps its pid and process creation time
    // along with its times.
    static constexpr auto Members = std::tuple{
        Field("Id", &SpooledAppSession::Id),
        Field("App", &SpooledAppSession::App),
        Field("StartedAt", &SpooledAppSession::StartedAt),
        Field("EndedAt", &SpooledAppSession::EndedAt),
        Field("Open", &SpooledAppSession::Open),
        Field("ReporterPid", &SpooledAppSession::ReporterPid),
        Field("ReporterStarted", &SpooledAppSession::ReporterStarted),
        Field("ReportedAt", &SpooledAppSession::ReportedAt),
    };
};

// Lists the optional cache and the session list, leaving each nested type to its own Describe
// above.
template <>
struct Describe<AppActivityState> {
    static constexpr auto Members = std::tuple{
        Field("Apps", &AppActivityState::Apps),
        Field("Sessions", &AppActivityState::Sessions),
    };
};

// Placed after the others though the struct comes earlier; it names only the five members a report
// carries.
template <>
struct Describe<AppSessionReport> {
    static constexpr auto Members = std::tuple{
        Field("Id", &AppSessionReport::Id),
        Field("App", &AppSessionReport::App),
        Field("StartedAt", &AppSessionReport::StartedAt),
        Field("EndedAt", &AppSessionReport::EndedAt),
        Field("Open", &AppSessionReport::Open),
    };
};

}  // namespace Veridane::Core::Json
