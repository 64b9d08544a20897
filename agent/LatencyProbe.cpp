// The latency probe: one lookup through the service's encrypted resolver and one through the
// network's own DNS server, reported to the service.
#include "agent/MonitorAgent.h"
#include "core/http/DnsWireDoh.h"
#include "os/Clock.h"

namespace Veridane::Agent {

using Core::NetworkPlan;
using Core::Text;

namespace {

constexpr auto ProbeEvery = std::chrono::minutes(5);
constexpr auto DohProbeTimeout = std::chrono::milliseconds(6'000);
constexpr auto UdpProbeTimeout = std::chrono::seconds(4);

}  // namespace

void MonitorAgent::ProbeLatency(Api::ApiClient& client, const Adapters& adapters, std::stop_token token) {
    auto policy = Policy.Get();
    Text domain;
    if (policy && policy->ProbeDomains) {
        for (const auto& candidate : *policy->ProbeDomains)
            if (NetworkPlan::IsHostName(candidate)) {
                domain = candidate;
                break;
            }
    }
    if (!domain) return;
    Core::AgentConfig config = Config.Get();
    // A template kept from before it was checked never carries the token anywhere but https.
    if (!NetworkPlan::IsDohTemplate(config.DohUrl) || config.PlainDns) return;
    auto now = Os::Clock::UtcNow();
    if (now - LastProbe.Get() < ProbeEvery) return;
    LastProbe.Set(now);

    std::vector<std::string> networkServers;
    if (auto primary = Primary(adapters)) {
        for (const auto& server : Platform::Adapters::NetworkDnsServers(primary->Guid))
            if (server != config.Server.value_or("")) networkServers.push_back(server);
    }
    if (networkServers.empty()) return;

    Http::HttpClientOptions options;
    options.RequestTimeout = DohProbeTimeout;
    // The platform's plain handler: no content coding is asked for.
    options.DecodeContent = false;
    Http::HttpClient doh(options);
    auto dohTime = Http::DnsWire::TimeDoh(doh, *config.DohUrl, *domain, token);
    auto networkTime = Core::DnsWire::TimeUdp(networkServers.front(), *domain, UdpProbeTimeout, token);
    if (!dohTime || !networkTime) return;
    Api::LatencySample sample;
    sample.Domain = *domain;
    sample.VeridaneMs = *dohTime;
    sample.NetworkMs = *networkTime;
    (void)client.Latency(sample, token);
}

}  // namespace Veridane::Agent
