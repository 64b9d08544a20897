// What the tray does with each status reply, per screen: building the view and its signature,
// against reading the same reply line from JSON, which it does for every reply anyway. Goal: the
// view costs no more than twice the reading of its reply (the unlinked screen's reply is short
// and its texts long; a linked PC's view costs less than its reply).
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "bench/BenchRatio.h"
#include "core/api/ApiJson.h"
#include "ui/StatusView.h"

namespace {

using namespace Veridane;
using Api::AppStatus;
using Base::DateTimeOffset;

const DateTimeOffset Now = *DateTimeOffset::FromLocal(2026, 3, 2, 10, 0, 0, 0, 0);
int Zone(std::int64_t) { return 60; }

AppStatus Linked(std::string state, std::string protection) {
    AppStatus status;
    status.State = std::move(state);
    status.BaseUrl = "https://app.veridane.example";
    status.DeviceName = "Study PC";
    status.OwnerName = "Ana Lindqvist";
    status.Protection = std::move(protection);
    status.VerifiedAt = Now - std::chrono::minutes(7);
    status.LastHeartbeat = Now - std::chrono::seconds(40);
    status.Network = Api::NetworkStatus{"wifi", "Home network", false, false};
    Core::PolicyLinks links;
    links.Dashboard = "https://app.veridane.example/dashboard";
    links.Device = "https://app.veridane.example/devices/dev-7f3a";
    links.TrustedNetworks = "https://app.veridane.example/trusted-networks";
    links.DomainExceptions = "https://app.veridane.example/domain-exceptions";
    links.Billing = "https://app.veridane.example/billing";
    status.Links = links;
    status.ExceptionCount = 12;
    return status;
}

// The screens the tray shows most: every status below as the agent would send it.
std::vector<std::pair<std::string, AppStatus>> Statuses() {
    AppStatus unlinked;
    unlinked.BaseUrl = "https://app.veridane.example";
    AppStatus linking = unlinked;
    linking.State = "linking";
    linking.Link = Api::LinkStatus{"WXYZ-1234", "https://app.veridane.example/link/WXYZ-1234", Now};
    AppStatus on = Linked("on", "verified");
    on.Update = Core::ReleaseInfo{"1.0.2", "https://downloads.veridane.example/1.0.2", std::nullopt, true};
    on.UpdateStatus = "automatic";
    AppStatus unverified = Linked("on", "unverified");
    unverified.ProtectionDetail = "Lookups from this PC go to 192.0.2.1 instead.";
    AppStatus off = Linked("off", "unknown");
    off.OffSince = Now - std::chrono::hours(3);
    off.ReportPending = true;
    return {{"unlinked", unlinked}, {"linking", linking}, {"on", on}, {"unverified", unverified}, {"off", off}};
}

std::string ReplyLine(const AppStatus& status) {
    Api::IpcResponse reply;
    reply.Ok = true;
    reply.Status = status;
    return Api::ApiJson::Encode(reply);
}

void ViewAndSignature(benchmark::State& state, AppStatus status) {
    std::optional<AppStatus> given = std::move(status);
    for (auto _ : state) {
        Ui::View view = Ui::StatusView::Build(given, true, std::nullopt, false, Now, Zone);
        std::string signature = view.Signature();
        benchmark::DoNotOptimize(signature);
    }
}

void ReadReply(benchmark::State& state, std::string line) {
    for (auto _ : state) {
        auto decoded = Api::ApiJson::Decode<Api::IpcResponse>(line);
        benchmark::DoNotOptimize(decoded);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Veridane::Bench::Figure> figures;
    // Registered side by side, so each screen and its reference run one after the other.
    for (auto& [name, status] : Statuses()) {
        benchmark::RegisterBenchmark(("View/" + name).c_str(), ViewAndSignature, status);
        benchmark::RegisterBenchmark(("ReadReply/" + name).c_str(), ReadReply, ReplyLine(status));
        figures.push_back({"tray view and signature, " + name + " screen (native)", "View/" + name, "ReadReply/" + name,
                           "us", "<= 2x reading its reply"});
    }
    return Veridane::Bench::RunWithRatios(argc, argv, figures);
}
