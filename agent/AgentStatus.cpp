// The status every pipe reply carries. It reads fields only: no network call, no file.
#include "agent/MonitorAgent.h"

namespace Veridane::Agent {

// Each shared value is read once with Get() into a local, so the policy, link and config used
// below agree with each other while the status is assembled.
Api::AppStatus MonitorAgent::BuildStatus() {
    auto policy = Policy.Get();
    auto link = Link.Get();
    std::string baseUrl = ShownBaseUrl();
    Core::AgentConfig config = Config.Get();
    bool linked = config.Linked();
    bool on = linked && config.MonitoringEnabled;

    Api::AppStatus status;
    // A pending link outranks everything; otherwise linked with monitoring on gives "on", linked
    // with it off gives "off", and an unlinked config reads "unlinked" whatever MonitoringEnabled
    // holds.
    status.State = link ? "linking" : on ? "on" : linked ? "off" : "unlinked";
    status.BaseUrl = baseUrl;
    status.DeviceName = config.DeviceName;
    // The owner name from the config wins; the policy's is used only when the config has none.
    status.OwnerName = config.OwnerName ? config.OwnerName : policy ? policy->OwnerName : std::nullopt;
    // With no policy yet, the subscription is shown as active.
    status.Subscription = policy ? policy->Monitoring : true;
    // Protection and its detail come from the verify fields only while monitoring is on; otherwise
    // they are "unknown" and absent.
    status.Protection = on ? Protection.Get() : std::string("unknown");
    status.ProtectionDetail = on ? ProtectionDetail.Get() : std::nullopt;
    status.VerifiedAt = VerifiedAt.Get();
    status.LastHeartbeat = LastHeartbeat.Get();
    status.ServerReachable = ServerReachable.load();
    status.LastError = LastError.Get();
    status.Network = Network.Get();
    if (link) {
        Api::LinkStatus linkStatus;
        linkStatus.Code = link->Code;
        linkStatus.VerifyUrl = link->VerifyUrl;
        linkStatus.ExpiresAt = link->ExpiresAt;
        status.Link = linkStatus;
    }
    status.Notice = Notice.Get();
    if (policy && policy->Links) {
        status.Links = policy->Links;
    } else {
        // Without links from the policy, each is the shown base URL plus a fixed path; a base URL
        // B gives B + "/billing" for billing.
        Core::PolicyLinks links;
        links.Dashboard = baseUrl + "/dashboard";
        links.Device = baseUrl + "/devices";
        links.TrustedNetworks = baseUrl + "/trusted-networks";
        links.DomainExceptions = baseUrl + "/domain-exceptions";
        links.Billing = baseUrl + "/billing";
        status.Links = links;
    }
    if (policy) status.Update = policy->Update;
    status.UpdateStatus = Updater.Status(policy ? policy->Update : std::nullopt, baseUrl);
    status.PlainDns = config.PlainDns;
    // No policy, or a policy with no exception list, counts as zero exceptions.
    status.ExceptionCount =
        policy && policy->DomainExceptions ? static_cast<std::int32_t>(policy->DomainExceptions->size()) : 0;
    status.ReportPending = config.PendingReport.has_value();
    status.OffSince = config.OffSince;
    return status;
}

}  // namespace Veridane::Agent
