// Reading and writing a realistic "policy.json" with the program's codec, against parsing and
// dumping the same text with nlohmann::json's DOM, with 10 to 10,000 domain exceptions. Goal: the
// codec is at most as slow, and linear in the exceptions.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench/BenchRatio.h"
#include "core/AgentRecords.h"
#include "core/ConfigJson.h"

namespace {

using namespace Veridane::Core;

// Builds the same policy text for both benchmarks, so that only the exception count varies with
// the argument; the other lists are fixed in size.
std::string PolicyText(int exceptions) {
    AgentPolicy policy;
    policy.Version = 42;
    policy.Device = DeviceInfo{"dev-7f3a", "Study PC", "windows"};
    policy.OwnerName = "Ana Lindqvist";
    Enrollment enrollment;
    enrollment.Token = "tok_8c1d0a5e7b9f4c2d";
    enrollment.DeviceName = "Study PC";
    enrollment.DohUrl = "https://dns.veridane.example/dns-query/tok_8c1d0a5e7b9f4c2d";
    enrollment.ResolverIp = "192.0.2.53";
    enrollment.ResolverIpv6 = "2001:db8::53";
    enrollment.CheckUrl = "http://check.veridane.example";
    policy.Enrollment = enrollment;
    policy.CheckHost = "check.veridane.example";
    for (int i = 0; i < 50; ++i) {
        bool wifi = i % 2 == 0;
        // Even i is a Wi-Fi network named "Network i"; odd i is a wired fingerprint of 64 copies
        // of one hex digit (i = 3 gives "333…3"), so 25 of each are made.
        std::string key = wifi ? "Network " + std::to_string(i)
                               : std::string(64, "0123456789abcdef"[i % 16]);
        (wifi ? policy.WifiSsids : policy.WiredFingerprints)->push_back(key);
        // Only every seventh network (i = 0, 7, 14, …) gets the "pending" state; the rest get an
        // empty one.
        policy.TrustedNetworks->push_back(
            TrustedNetworkInfo{wifi ? "wifi" : "wired", key, "Place " + std::to_string(i), i % 7 ? "" : "pending"});
    }
    // Every third exception (i = 0, 3, 6, …) has its flag set; for example, i = 5 gives
    // "site5.school.example" with the flag off.
    for (int i = 0; i < exceptions; ++i)
        policy.DomainExceptions->push_back(
            DomainExceptionInfo{"site" + std::to_string(i) + ".school.example", i % 3 == 0});
    for (const char* domain : {"example.com", "example.org", "example.net"}) policy.ProbeDomains->push_back(domain);
    PolicyLinks links;
    links.Dashboard = "https://app.veridane.example/dashboard";
    links.Device = "https://app.veridane.example/devices/dev-7f3a";
    links.TrustedNetworks = "https://app.veridane.example/networks";
    links.DomainExceptions = "https://app.veridane.example/exceptions";
    links.Billing = "https://app.veridane.example/billing";
    policy.Links = links;
    policy.Update = ReleaseInfo{"1.0.2", "https://downloads.veridane.example/Veridane-1.0.2.msi",
                                std::string(64, 'e'), true};
    policy.PollSeconds = 120;
    // The text comes from the program's own encoder, so both sides parse exactly the same bytes.
    return ConfigJson::Encode(policy);
}


void Codec(benchmark::State& state) {
    // The text is built outside the timed loop, so only the decode and the re-encode are measured.
    const std::string Text = PolicyText(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto policy = ConfigJson::Decode<AgentPolicy>(Text);
        std::string again = ConfigJson::Encode(*policy.Value);
        benchmark::DoNotOptimize(again);
    }
    // Throughput counts the input text once per iteration, even though each iteration also writes
    // an output.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Text.size()));
}
BENCHMARK(Codec)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void NlohmannDom(benchmark::State& state) {
    const std::string Text = PolicyText(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto document = nlohmann::json::parse(Text);
        // The document is dumped with two-space indents, which may not match the size of the
        // codec's output.
        std::string again = document.dump(2);
        benchmark::DoNotOptimize(again);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Text.size()));
}
BENCHMARK(NlohmannDom)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<Veridane::Bench::Figure> figures;
    // Each figure names benchmarks as Google Benchmark labels them with their argument, such as
    // "Codec/100" beside "NlohmannDom/100".
    for (const char* n : {"10", "100", "1000", "10000"})
        figures.push_back({std::string("policy.json decode + encode, ") + n + " exceptions (native)",
                           std::string("Codec/") + n, std::string("NlohmannDom/") + n, "us", "<= 1x; linear"});
    return Veridane::Bench::RunWithRatios(argc, argv, figures);
}
