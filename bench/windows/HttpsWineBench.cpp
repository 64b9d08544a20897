// The agent's heartbeat under Wine against the stand-in service: on one pooled client (the
// reference: no handshake), and on a fresh client for each heartbeat as the agent's cycles do,
// after a first one. Both through ApiClient::Heartbeat, interleaved in blocks so that a change
// of the machine's load falls on both. Goal: a fresh client's heartbeat at most 4 times a
// pooled one's.
#include <chrono>
#include <cstdio>
#include <optional>
#include <stop_token>

#include "bench/BenchTable.h"
#include "core/api/ApiClient.h"
#include "os/Tls.h"
#include "tests/support/StandIn.h"

namespace {

using namespace Veridane;
using Clock = std::chrono::steady_clock;

constexpr int Blocks = 5;
constexpr int PerBlock = 20;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool Beat(Api::ApiClient& client) { return client.Heartbeat(std::stop_token{}).Ok(); }

}  // namespace

int main() {
    Testing::StandIn& standIn = Testing::StandIn::Get();
    const std::string base = standIn.HttpsUrl("");
    auto fresh = [&] { return Api::ApiClient(base, "test-token", std::nullopt, std::nullopt); };
    {
        Api::ApiClient first = fresh();
        if (!Beat(first)) {
            std::fprintf(stderr, "HttpsWineBench: the first heartbeat failed\n");
            return 1;
        }
    }
    Api::ApiClient pooled = fresh();
    Bench::Sample onPooled, onFresh;
    for (int block = 0; block < Blocks; ++block) {
        for (int i = 0; i < PerBlock; ++i) {
            auto start = Clock::now();
            bool ok = Beat(pooled);
            onPooled.Add(Millis(Clock::now() - start));
            if (!ok) return 1;
        }
        for (int i = 0; i < PerBlock; ++i) {
            auto start = Clock::now();
            Api::ApiClient client = fresh();
            bool ok = Beat(client);
            onFresh.Add(Millis(Clock::now() - start));
            if (!ok) return 1;
        }
    }
    std::printf("heartbeats, %d blocks of %d, TLS offered: %s\n", Blocks, PerBlock, Os::Tls::Offered().c_str());
    std::printf("pooled p50 %.2f ms p99 %.2f ms; fresh client p50 %.2f ms p99 %.2f ms\n", onPooled.Percentile(50),
                onPooled.Percentile(99), onFresh.Percentile(50), onFresh.Percentile(99));
    Bench::Row("HTTPS heartbeat on a fresh client vs a pooled one, p50 (Wine)", onFresh.Percentile(50),
               onPooled.Percentile(50), "ms", "<= 4x");
    standIn.Stop();
    return 0;
}
