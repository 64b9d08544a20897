// "status" over the real pipe under Wine, within one process: an agent (dry run, unlinked,
// started in this process) against the reference server (bench/windows/PlainPipe.h), which
// answers with a reply as long as the agent's status reply. The
// client side is the same for both: connect, write the request line, read the reply line, one
// connection per exchange. The installed service as the tray reaches it is measured by
// bench/windows/service-pipe instead.
// The pipe's name is fixed, so only one server runs at a time: the two take turns in blocks,
// so that a change in the machine's load falls on both alike; the spread of the blocks' medians
// is reported beside the overall figures. Also measured: the agent's in-process handling of one
// command, and the handles and threads of the process around 10,000 connections from ten
// clients at once (counted once the thread count has settled, so that threads a burst may
// start have had time to end).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/MonitorAgent.h"
#include "bench/BenchTable.h"
#include "bench/windows/PlainPipe.h"
#include "bench/windows/ThreadCount.h"
#include "core/Log.h"
#include "core/api/ApiJson.h"
#include "platform/Pipe.h"
#include "tests/support/TestSupport.h"
#include "tests/windows/ProcessCounts.h"

namespace {

using namespace Veridane;
namespace Pipe = Platform::Pipe;
using Bench::Sample;
using Clock = std::chrono::steady_clock;

constexpr int Blocks = 5;
constexpr int SingleExchanges = 100;  // per block
constexpr int FewClients = 10;
constexpr int FewClientsExchanges = 30;  // each, per block
constexpr int ManyClients = 50;
constexpr int ManyClientsExchanges = 10;  // each, per block
constexpr int GrowthConnections = 10'000;
constexpr int PlainInstances = 8;
const std::wstring PipePath(Pipe::Path.begin(), Pipe::Path.end());
const std::string StatusLine = R"({"command":"status"})";

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::optional<std::string> Exchange() {
    Base::Deadline deadline = Base::Deadline::After(std::chrono::seconds(30));
    auto client = Pipe::Connect(deadline);
    if (!client.End) return std::nullopt;
    if (Pipe::WriteLine(*client.End, StatusLine, deadline)) return std::nullopt;
    return Pipe::ReadLine(*client.End, deadline).Text;
}

using Check = std::function<bool(const std::string&)>;

// One exchange, timed; throws when the reply is not what the server gives.
double TimedExchange(const Check& good) {
    auto start = Clock::now();
    auto reply = Exchange();
    double ms = Millis(Clock::now() - start);
    if (!reply || !good(*reply)) throw std::runtime_error("an exchange failed");
    return ms;
}

// `clients` threads making `each` exchanges at once: the latencies, and round trips per second.
double Concurrent(int clients, int each, const Check& good, Sample& latencies) {
    std::vector<Sample> samples(static_cast<std::size_t>(clients));
    std::atomic<bool> failed = false;
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            try {
                for (int i = 0; i < each; ++i) samples[static_cast<std::size_t>(c)].Add(TimedExchange(good));
            } catch (...) {
                failed = true;
            }
        });
    }
    for (auto& t : threads) t.join();
    double seconds = Millis(Clock::now() - start) / 1000;
    if (failed) throw std::runtime_error("a concurrent exchange failed");
    for (auto& s : samples) latencies.Add(s);
    return clients * each / seconds;
}

bool IsStatus(const std::string& reply) { return reply.rfind(R"({"ok":true,"status":{)", 0) == 0; }

struct Runs {
    Sample Single, BlockMedians, FewLatency, ManyLatency, FewRate;
};

void RunBlock(const Check& good, Runs& runs) {
    Sample single;
    for (int i = 0; i < SingleExchanges; ++i) single.Add(TimedExchange(good));
    runs.BlockMedians.Add(single.Percentile(50));
    runs.Single.Add(single);
    runs.FewRate.Add(Concurrent(FewClients, FewClientsExchanges, good, runs.FewLatency));
    (void)Concurrent(ManyClients, ManyClientsExchanges, good, runs.ManyLatency);
}

// The settled agent's status reply: the first cycle fills in the network.
std::string WaitForNetwork(Agent::MonitorAgent& agent) {
    for (int i = 0; i < 500 && !agent.Network.Get(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Exchange().value_or("");
}

std::string Spread(Sample& medians) {
    char text[64];
    std::snprintf(text, sizeof text, " (block medians %.2f-%.2f)", medians.Percentile(1), medians.Percentile(100));
    return text;
}

std::string Ms(double value) { return Bench::Amount(value, "ms"); }

}  // namespace

int main() {
    try {
        Testing::TempDir data;
        Testing::ScopedEnv dataDir("VD_DATA_DIR", data.String());
        Core::Log::Init(data / "agent.log");

        Runs agent, plain;
        Sample handling;
        std::string plainReply;
        for (int block = 0; block < Blocks; ++block) {
            {
                Agent::MonitorAgent monitor(true);
                monitor.Start();
                plainReply = Bench::ReplyOfSize(WaitForNetwork(monitor).size());
                RunBlock(IsStatus, agent);
                for (int i = 0; i < SingleExchanges; ++i) {
                    auto start = Clock::now();
                    auto request = Api::ApiJson::Decode<Api::IpcRequest>(StatusLine);
                    std::string reply =
                        Api::ApiJson::Encode(monitor.Handle(request.Value.value_or(Api::IpcRequest{}), 0));
                    handling.Add(Millis(Clock::now() - start));
                    if (!IsStatus(reply)) throw std::runtime_error("the in-process status failed");
                }
                monitor.Stop();
            }
            Bench::PlainPipeServer server(PipePath, PlainInstances, plainReply);
            RunBlock([&](const std::string& reply) { return reply == plainReply; }, plain);
        }

        long handlesBefore = 0, handlesAfter = 0;
        int threadsBefore = 0, threadsAfter = 0;
        {
            Agent::MonitorAgent monitor(true);
            monitor.Start();
            (void)WaitForNetwork(monitor);
            Sample unused;
            // The same pattern first, so that what the process makes once is made before counting.
            (void)Concurrent(FewClients, 100, IsStatus, unused);
            threadsBefore = Bench::SettledThreadsOf(GetCurrentProcessId());
            handlesBefore = Testing::OpenHandles();
            (void)Concurrent(FewClients, GrowthConnections / FewClients, IsStatus, unused);
            threadsAfter = Bench::SettledThreadsOf(GetCurrentProcessId());
            handlesAfter = Testing::OpenHandles();
            monitor.Stop();
        }

        std::printf("status over %s: %d blocks; per block %d single exchanges, %d clients x %d, %d clients x %d\n",
                    std::string(Pipe::Path).c_str(), Blocks, SingleExchanges, FewClients, FewClientsExchanges,
                    ManyClients, ManyClientsExchanges);
        std::printf("agent: single p50 %.2f p99 %.2f ms; %d clients %.0f/s; %d clients p50 %.1f p99 %.1f ms\n",
                    agent.Single.Percentile(50), agent.Single.Percentile(99), FewClients, agent.FewRate.Percentile(50),
                    ManyClients, agent.ManyLatency.Percentile(50), agent.ManyLatency.Percentile(99));
        std::printf("plain (replies of %zu bytes): single p50 %.2f p99 %.2f ms; %d clients %.0f/s; %d clients p50 %.1f "
                    "p99 %.1f ms\n",
                    plainReply.size(), plain.Single.Percentile(50), plain.Single.Percentile(99), FewClients,
                    plain.FewRate.Percentile(50), ManyClients, plain.ManyLatency.Percentile(50),
                    plain.ManyLatency.Percentile(99));
        std::printf("handles %ld -> %ld, threads %d -> %d over %d connections\n", handlesBefore, handlesAfter,
                    threadsBefore, threadsAfter, GrowthConnections);

        Bench::Row("pipe status round trip, agent in the bench's process, 1 client, p50 (Wine)",
                   Ms(agent.Single.Percentile(50)) + Spread(agent.BlockMedians),
                   Ms(plain.Single.Percentile(50)) + Spread(plain.BlockMedians),
                   Bench::Ratio(agent.Single.Percentile(50), plain.Single.Percentile(50)), "-");
        Bench::Row("pipe status round trip, agent in the bench's process, 1 client, p99 (Wine)",
                   agent.Single.Percentile(99), plain.Single.Percentile(99), "ms", "-");
        Bench::Row("agent's handling of status, called in process, p50 (Wine)", handling.Percentile(50), 0, "ms", "-");
        Bench::Row("pipe status, agent in the bench's process, 10 clients at once, round trips per second (Wine)",
                   agent.FewRate.Percentile(50), plain.FewRate.Percentile(50), "/s", ">= 0.6x, >= 400/s");
        Bench::Row("pipe status, agent in the bench's process, 50 clients at once, p99 (Wine)",
                   agent.ManyLatency.Percentile(99), plain.ManyLatency.Percentile(99), "ms", "-");
        char growth[96];
        std::snprintf(growth, sizeof growth, "%+ld handles, %+d threads", handlesAfter - handlesBefore,
                      threadsAfter - threadsBefore);
        Bench::Row("pipe, agent in the bench's process, growth over 10,000 connections (Wine)", growth, "-", "-",
                   "none");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "AgentPipeBench: %s\n", e.what());
        return 1;
    }
}
