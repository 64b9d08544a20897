// 1,000 "status" round trips over the real pipe against a running agent (dry run, unlinked,
// started in this process), and 1,000 against an echo server built from the same pipe code and
// served the same way (a new server end waits while each connection is served on a thread of
// its own; one connection per exchange). The client side is the same for both: connect, write
// the request line, read the reply line. The agent's own cost per status is the difference.
// Goal: under 1 ms at p99.
// The pipe's name is fixed, so only one server runs at a time: the two take turns in blocks of
// 100, so that a change in the machine's load during the run falls on both alike.
// Also the agent's handling alone, in process (decode the request, Handle, encode the reply),
// as a check on the difference. Run by bench/run-agent-benchmarks.sh under Wine; no test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/MonitorAgent.h"
#include "core/Log.h"
#include "core/api/ApiJson.h"
#include "platform/Pipe.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace Veridane;
namespace Pipe = Platform::Pipe;
using Clock = std::chrono::steady_clock;

constexpr int RoundTrips = 1000;
constexpr int Blocks = 10;
constexpr int WarmUp = 10;  // untimed exchanges at the start of each block
const std::string StatusLine = R"({"command":"status"})";

std::optional<std::string> Exchange(const std::string& line) {
    Core::Deadline deadline = Core::Deadline::After(std::chrono::seconds(10));
    auto client = Pipe::Connect(deadline);
    if (!client.End) return std::nullopt;
    if (Pipe::WriteLine(*client.End, line, deadline)) return std::nullopt;
    return Pipe::ReadLine(*client.End, deadline).Text;
}

struct Figures {
    std::vector<double> Micros;  // sorted once complete
    std::size_t ReplyBytes = 0;

    double Percentile(int p) const {
        std::size_t rank = (Micros.size() * static_cast<std::size_t>(p) + 99) / 100;
        return Micros[std::max<std::size_t>(rank, 1) - 1];
    }
    double Mean() const {
        double sum = 0;
        for (double m : Micros) sum += m;
        return sum / static_cast<double>(Micros.size());
    }
};

// Times `count` calls of `once` into `figures`, after WarmUp untimed ones. `once` returns the
// reply, which `good` checks outside the timed part.
void Time(int count, const std::function<std::optional<std::string>()>& once,
          const std::function<bool(const std::string&)>& good, Figures& figures) {
    for (int i = -WarmUp; i < count; ++i) {
        auto start = Clock::now();
        auto reply = once();
        auto end = Clock::now();
        if (!reply || !good(*reply)) throw std::runtime_error("exchange " + std::to_string(i) + " failed");
        if (i < 0) continue;
        figures.Micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        figures.ReplyBytes = reply->size();
    }
}

void Print(const char* what, const Figures& f) {
    std::printf("%-34s p50 %8.1f us  p99 %8.1f us  mean %8.1f us  max %8.1f us  (reply %zu bytes)\n", what,
                f.Percentile(50), f.Percentile(99), f.Mean(), f.Micros.back(), f.ReplyBytes);
}

// The agent's accept loop and connection service, with an echo for the command.
class EchoServer {
public:
    EchoServer() : accept_(std::async(std::launch::async, [this] { Accept(); })) {}
    ~EchoServer() {
        stop_.request_stop();
        accept_.wait();
        for (auto& connection : connections_) connection.wait();
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

private:
    void Accept() {
        std::stop_token token = stop_.get_token();
        bool first = true;
        while (!token.stop_requested()) {
            auto created = Pipe::CreateServer(first);
            if (!created.End) {
                std::fprintf(stderr, "echo server: %s\n", created.Error ? created.Error->what() : "no pipe");
                return;
            }
            first = false;
            if (auto waited = created.End->WaitForClient(Core::Deadline(token))) {
                if (waited->Kind() == Platform::PipeErrorKind::Io) continue;
                return;
            }
            connections_.remove_if(
                [](std::future<void>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
            connections_.push_back(std::async(std::launch::async, [end = std::move(created.End), token]() mutable {
                Serve(*end, token);
            }));
        }
    }

    static void Serve(Platform::PipeServerEnd& end, std::stop_token token) {
        Core::Deadline limit(token, std::chrono::seconds(60));
        auto line = Pipe::ReadLine(end, limit);
        if (!line.Text) return;
        if (Pipe::WriteLine(end, *line.Text, limit)) return;
        (void)end.Drain(limit);
    }

    std::stop_source stop_;
    std::list<std::future<void>> connections_;
    std::future<void> accept_;
};

bool IsStatus(const std::string& reply) { return reply.rfind(R"({"ok":true,"status":{)", 0) == 0; }

}  // namespace

int main() {
    try {
        Testing::TempDir data;
        Testing::ScopedEnv dataDir("VD_DATA_DIR", data.String());
        Core::Log::Init(data / "agent.log");

        Figures agentPipe, echoPipe, handling;
        for (int block = 0; block < Blocks; ++block) {
            {
                Agent::MonitorAgent agent(true);
                agent.Start();
                // The first cycle fills in the network; the statuses measured are a settled agent's.
                for (int i = 0; i < 500 && !agent.Network.Get(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                Time(RoundTrips / Blocks, [] { return Exchange(StatusLine); }, IsStatus, agentPipe);
                Time(
                    RoundTrips / Blocks,
                    [&agent]() -> std::optional<std::string> {
                        auto request = Core::ApiJson::Decode<Core::IpcRequest>(StatusLine);
                        if (!request.Ok()) return std::nullopt;
                        return Core::ApiJson::Encode(agent.Handle(request.Value.value_or(Core::IpcRequest{}), 0));
                    },
                    IsStatus, handling);
                agent.Stop();
            }
            EchoServer echo;
            Time(RoundTrips / Blocks, [] { return Exchange(StatusLine); },
                 [](const std::string& reply) { return reply == StatusLine; }, echoPipe);
        }

        for (Figures* f : {&agentPipe, &echoPipe, &handling}) std::sort(f->Micros.begin(), f->Micros.end());
        std::printf("%d status round trips each over %s, in %d alternating blocks\n", RoundTrips,
                    std::string(Pipe::Path).c_str(), Blocks);
        Print("agent (dry run, unlinked)", agentPipe);
        Print("echo server (same pipe code)", echoPipe);
        std::printf("%-34s p50 %8.1f us  p99 %8.1f us  mean %8.1f us\n", "agent overhead (agent - echo)",
                    agentPipe.Percentile(50) - echoPipe.Percentile(50),
                    agentPipe.Percentile(99) - echoPipe.Percentile(99), agentPipe.Mean() - echoPipe.Mean());
        Print("agent handling in process", handling);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "AgentPipeBench: %s\n", e.what());
        return 1;
    }
}
