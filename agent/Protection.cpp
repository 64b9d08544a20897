// The protection check, which proves that this PC's lookups reach the service.
#include "agent/MonitorAgent.h"
#include "base/HttpUrl.h"
#include "core/Log.h"
#include "core/ServiceText.h"
#include "os/Clock.h"
#include "os/Resolver.h"

namespace Veridane::Agent {

using Core::NetworkPlan;
using Core::Text;

namespace {

constexpr auto CheckEvery = std::chrono::minutes(10);
constexpr auto CheckAgainAfterUnverified = std::chrono::minutes(2);
constexpr auto LookupLimit = std::chrono::seconds(8);
constexpr auto CheckerTimeout = std::chrono::milliseconds(8'000);
constexpr auto AskEvery = std::chrono::milliseconds(1'500);
constexpr int Tries = 8;

}  // namespace

// At most one check runs at a time: a call while the previous task is still running returns at
// once. The new task takes the agent's stop token, so a stop ends it.
void MonitorAgent::StartVerify() {
    std::lock_guard lock(verifyLock_);
    if (verifyTask_.valid() && verifyTask_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    verifyTask_ = std::async(std::launch::async, [this] {
        try {
            Verify(StopSource.get_token());
        } catch (...) {
            // A check that fails or is stopped changes nothing more; the next one is due as usual.
        }
    });
}

Text MonitorAgent::CheckOrigin() {
    Core::AgentConfig config = Config.Get();
    std::string url = config.CheckUrl.value_or("");
    if (url.empty() && config.DohUrl) {
        if (auto doh = Base::HttpUrl::Parse(*config.DohUrl)) url = "http://check." + doh->Host + "/";
    }
    auto parsed = Base::HttpUrl::Parse(url);
    if (!parsed) return std::nullopt;
    return parsed->Scheme + "://" + parsed->Authority();
}

void MonitorAgent::Verify(std::stop_token token) {
    DnsChanged = false;
    // Scheduled first, so every return below leaves the next check ten minutes out unless
    // Unverified brings it forward to two.
    NextVerify.Set(Os::Clock::UtcNow() + CheckEvery);
    if (auto network = Network.Get(); network && network->Trusted) {
        Protection.Set("trusted");
        ProtectionDetail.Set(std::nullopt);
        return;
    }
    Text origin = CheckOrigin();
    if (!origin) return;
    Protection.Set("checking");
    std::string nonce = NetworkPlan::Nonce();

    auto host = Base::HttpUrl::Parse(*origin)->Host;
    auto lookup = Os::Resolver::Resolve(nonce + "." + host, Base::Deadline(token, LookupLimit));
    // A stop during the lookup leaves the status at "checking".
    if (token.stop_requested()) return;
    if (!lookup.Ok()) {
        Unverified("DNS lookups are failing on this network. Websites may not load until it is trusted or "
                   "monitoring is turned off.");
        return;
    }

    Api::ApiClient checker(*origin, std::nullopt, std::nullopt, CheckerTimeout);
    // Up to eight asks, each after a 1.5-second wait, so the asks span at least twelve seconds. A
    // stop during a wait ends the check with no verdict.
    for (int attempt = 0; attempt < Tries; ++attempt) {
        if (Base::Deadline(token, AskEvery).Sleep()) return;
        auto answer = checker.Check(*origin, nonce, token);
        if (answer.Ok() && answer.Value->Protected) {
            // Cut as the names the policy gives are, so that the same long name compares equal.
            Text seenAs = Core::ServiceText::Bound(answer.Value->DeviceName);
            Text ours = Config.Get().DeviceName;
            // A mismatch needs both names; when either is missing, a protected answer counts as
            // verified.
            if (seenAs && ours && *seenAs != *ours) {
                Unverified("Lookups from this PC are being recorded as \"" + *seenAs + "\", not \"" + *ours + "\".");
            } else {
                Protection.Set("verified");
                ProtectionDetail.Set(std::nullopt);
                VerifiedAt.Set(Os::Clock::UtcNow());
            }
            return;
        }
        // An offline checker ends the asks early and falls through to the unverified result below.
        if (answer.Offline()) break;
    }
    Unverified("Lookups from this PC are not reaching Veridane yet.");
}

void MonitorAgent::Unverified(std::string detail) {
    Protection.Set("unverified");
    ProtectionDetail.Set(std::move(detail));
    NextVerify.Set(Os::Clock::UtcNow() + CheckAgainAfterUnverified);
}

}  // namespace Veridane::Agent
