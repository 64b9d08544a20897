// The pipe as the tray meets it: the agent installed and running as the service (started by
// bench/windows/service-pipe in this program's Wine prefix), asked for its status from this
// other process through the tray's own client (Ui::IpcClient, which believes only a pipe that
// the running service serves). Measured:
// - one client asking again and again (p50, p99), and 50 clients asking at once (p99), beside
//   the reference: the same exchanges by the plain Win32 pattern of client and server
//   (bench/windows/PlainPipe.h), the server being a child process of this program on a pipe of
//   its own that answers with a reply as long as the service's status reply. Both hand the reply
//   to the waiting thread as the tray's window is handed it (Bench::TrayCall, Bench::PlainCall),
//   and each of the 50 is a tray of its own. The two take turns in blocks, so that a change in
//   the machine's load falls on both alike;
// - 10 clients asking at once by the plain client pattern, round trips per second, of the
//   service and of the reference server, in the same blocks: what the service's side costs;
// - 1,000 clients that connect and send nothing, held 60 s: the service's threads before
//   (settled) and during (the most seen), its private memory before and during (the larger of
//   two readings), and one more client's status round trips meanwhile (p50, p99) against
//   those of the quiet pipe. Wine's GetProcessMemoryInfo reports no private usage, so the
//   memory is asked of the script, which reads it from Linux: this program makes NAME.ask in
//   the folder it is given and reads the KiB from NAME.kib.
//
// usage: ServicePipeBench.exe FOLDER   (prints bench/BenchTable.h rows)
//        ServicePipeBench.exe --plain SIZE   (the reference server; started by the above)
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchTable.h"
#include "bench/windows/PlainPipe.h"
#include "bench/windows/ServiceAsking.h"
#include "core/Log.h"
#include "core/api/ApiJson.h"
#include "platform/Pipe.h"
#include "ui/WindowModel.h"

namespace {

using namespace Veridane;
using Bench::Calls;
using Bench::Clock;
using Bench::Millis;
using Bench::PrivateKiB;
using Bench::TrayStatus;

constexpr int Blocks = 4;
constexpr int SingleCalls = 50;  // per block
constexpr int ManyClients = 50;
constexpr int ManyRounds = 5;  // per block
constexpr int IdleClients = 1000;
constexpr int ConnectingThreads = 8;
constexpr std::chrono::seconds Hold{60};
constexpr int RateClients = 10;
constexpr int RateExchanges = 30;  // each, per block
constexpr int PlainInstances = 8;
const std::wstring PlainPath = LR"(\\.\pipe\VeridaneBenchPlain)";
const std::wstring ServicePath = LR"(\\.\pipe\Veridane)";
const std::string StatusLine = R"({"command":"status"})";
// What the reference server answers: set once the service's status reply is known.
std::string plainReply;

bool PlainStatus(double& ms) {
    auto start = Clock::now();
    auto reply = Bench::PlainCall(PlainPath, StatusLine, Ui::WindowModel::StatusTimeout);
    ms = Millis(Clock::now() - start);
    return reply == plainReply;
}

// Round trips per second of `clients` plain clients at once against the server of `path`; none
// when one failed.
std::optional<double> PlainRate(const std::wstring& path, bool service) {
    std::atomic<bool> failed = false;
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < RateClients; ++c) {
        threads.emplace_back([&] {
            for (int i = 0; i < RateExchanges; ++i) {
                auto reply = Bench::PlainExchange(path, StatusLine, std::chrono::seconds(10));
                if (!reply || (service ? reply->rfind(R"({"ok":true,"status":{)", 0) != 0 : *reply != plainReply))
                    failed = true;
            }
        });
    }
    for (auto& t : threads) t.join();
    if (failed) return std::nullopt;
    return RateClients * RateExchanges / (Millis(Clock::now() - start) / 1000);
}

using Exchange = bool (*)(double&);

void OneClient(Exchange exchange, int count, Calls& calls) {
    for (int i = 0; i < count; ++i) {
        double ms = 0;
        bool ok = exchange(ms);
        calls.Add(ms, ok);
    }
}

// `clients` threads that ask at the same moment, `rounds` times.
void ClientsAtOnce(Exchange exchange, int clients, int rounds, Calls& calls) {
    std::mutex lock;
    for (int round = 0; round < rounds; ++round) {
        std::latch start(clients);
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                double ms = 0;
                bool ok = exchange(ms);
                std::lock_guard hold(lock);
                calls.Add(ms, ok);
            });
        }
        for (auto& t : threads) t.join();
    }
}

struct Flood {
    int Connected = 0;
    double ConnectSeconds = 0;
    int MostThreads = -1;
    Calls Meanwhile;
    std::optional<double> MemoryKiB;
};

Flood IdleFlood(DWORD service, const std::filesystem::path& folder) {
    Flood flood;
    Bench::ThreadWatch watch(service);

    std::vector<std::unique_ptr<Platform::PipeClientEnd>> idle;
    std::mutex lock;
    auto start = Clock::now();
    // One limit for all: a server that takes no more clients ends the connecting, not each one.
    Base::Deadline until = Base::Deadline::After(std::chrono::seconds(60));
    std::vector<std::thread> connecting;
    for (int t = 0; t < ConnectingThreads; ++t) {
        connecting.emplace_back([&] {
            for (int i = 0; i < IdleClients / ConnectingThreads; ++i) {
                auto client = Platform::Pipe::Connect(until);
                if (!client.End) continue;
                std::lock_guard hold(lock);
                idle.push_back(std::move(client.End));
            }
        });
    }
    for (auto& t : connecting) t.join();
    auto held = Clock::now();
    flood.Connected = static_cast<int>(idle.size());
    flood.ConnectSeconds = Millis(held - start) / 1000;

    std::thread asking([&] {
        while (Clock::now() - held < Hold) {
            double ms = 0;
            bool ok = TrayStatus(ms);
            flood.Meanwhile.Add(ms, ok);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });
    std::this_thread::sleep_for(Hold / 2);
    flood.MemoryKiB = PrivateKiB(folder, "flood-middle");
    std::this_thread::sleep_until(held + Hold - std::chrono::seconds(3));
    if (auto late = PrivateKiB(folder, "flood-end"); late && (!flood.MemoryKiB || *late > *flood.MemoryKiB))
        flood.MemoryKiB = late;
    asking.join();
    flood.MostThreads = watch.Most();
    return flood;
}

// Failed calls count among the latencies, with the time they took; how many failed is a row
// of its own.
void LatencyRow(const std::string& figure, Calls& ours, Calls& reference, int percentile, const std::string& goal) {
    Bench::Row(figure, ours.Ms.Percentile(percentile), reference.Ms.Percentile(percentile), "ms", goal);
}

std::string Failures(const Calls& calls) { return std::to_string(calls.Failed) + " failed"; }

int Measure(const std::filesystem::path& folder) {
    Core::Log::Init((folder / "client.log").string());
    Bench::WaitForService();
    DWORD service = Bench::ServiceProcess();

    auto status = Platform::Pipe::Call(Api::IpcRequest{}, false, std::chrono::seconds(10));
    if (!status) throw std::runtime_error("the service gave no status");
    plainReply = Bench::ReplyOfSize(Api::ApiJson::Encode(*status).size());

    Calls traySingle, trayMany, plainSingle, plainMany;
    Bench::Sample serviceRate, plainRate;
    int rateFailures = 0;
    {
        Bench::PlainServerProcess reference(PlainPath, plainReply.size(), StatusLine);
        for (int block = 0; block < Blocks; ++block) {
            auto tray = [&] {
                OneClient(TrayStatus, SingleCalls, traySingle);
                ClientsAtOnce(TrayStatus, ManyClients, ManyRounds, trayMany);
                if (auto rate = PlainRate(ServicePath, true)) serviceRate.Add(*rate);
                else ++rateFailures;
            };
            auto plain = [&] {
                OneClient(PlainStatus, SingleCalls, plainSingle);
                ClientsAtOnce(PlainStatus, ManyClients, ManyRounds, plainMany);
                if (auto rate = PlainRate(PlainPath, false)) plainRate.Add(*rate);
                else ++rateFailures;
            };
            if (block % 2 == 0) tray(), plain();
            else plain(), tray();
        }
    }
    const std::string load = Bench::LoadAverage();
    if (traySingle.Failed == static_cast<int>(traySingle.Ms.Size()))
        throw std::runtime_error("the tray's client had no status from the service");

    int threadsBefore = Bench::SettledThreadsOf(service);
    std::optional<double> memoryBefore = PrivateKiB(folder, "before-flood");
    Flood flood = IdleFlood(service, folder);
    if (Bench::ServiceProcess() != service) throw std::runtime_error("the service was started again during the flood");

    std::printf("service process %lu; %d blocks of %d single calls and %d x %d clients at once; failed: %d single, "
                "%d at once (reference: %d, %d)\n",
                service, Blocks, SingleCalls, ManyRounds, ManyClients, traySingle.Failed, trayMany.Failed,
                plainSingle.Failed, plainMany.Failed);
    std::printf("idle clients: %d of %d connected in %.1f s, held %lld s; threads %d -> %d; memory %.0f -> %.0f KiB; "
                "%zu status calls meanwhile, %d failed; %zu calls in all\n",
                flood.Connected, IdleClients, flood.ConnectSeconds, static_cast<long long>(Hold.count()), threadsBefore,
                flood.MostThreads, memoryBefore.value_or(-1), flood.MemoryKiB.value_or(-1), flood.Meanwhile.Ms.Size(),
                flood.Meanwhile.Failed, traySingle.Ms.Size() + trayMany.Ms.Size() + flood.Meanwhile.Ms.Size());

    LatencyRow("tray status round trip, installed service, 1 client, p50 (Wine)", traySingle, plainSingle, 50, "<= 1.5x");
    LatencyRow("tray status round trip, installed service, 1 client, p99 (Wine)", traySingle, plainSingle, 99, "-");
    Bench::Row("tray status round trip, installed service, 50 clients at once, p99 (Wine)",
               Bench::Amount(trayMany.Ms.Percentile(99), "ms") + " (load " + load + ")",
               Bench::Amount(plainMany.Ms.Percentile(99), "ms"),
               Bench::Ratio(trayMany.Ms.Percentile(99), plainMany.Ms.Percentile(99)), "<= 300 ms");

    Bench::Row("pipe status, installed service, 10 plain clients at once, round trips per second (Wine)",
               Bench::Amount(serviceRate.Percentile(50), "/s") +
                   (rateFailures ? " (" + std::to_string(rateFailures) + " blocks failed)" : std::string()),
               Bench::Amount(plainRate.Percentile(50), "/s"),
               Bench::Ratio(serviceRate.Percentile(50), plainRate.Percentile(50)), ">= 0.6x");

    std::string idle = "1,000 idle clients held 60 s";
    std::string shortfall =
        flood.Connected < IdleClients ? " (" + std::to_string(flood.Connected) + " connected)" : std::string();
    char cell[96];
    std::snprintf(cell, sizeof cell, "%d threads%s", flood.MostThreads, shortfall.c_str());
    Bench::Row("installed service's threads, most during " + idle + ", against before (Wine)", cell,
               std::to_string(threadsBefore) + " threads", "-", "<= before + 4");
    if (memoryBefore && flood.MemoryKiB) {
        std::snprintf(cell, sizeof cell, "%+.1f MiB%s", (*flood.MemoryKiB - *memoryBefore) / 1024, shortfall.c_str());
        Bench::Row("installed service's private memory growth during " + idle + " (Wine)", cell,
                   Bench::Amount(*memoryBefore / 1024, "MiB") + " before", "-", "<= 32 MB");
    }
    LatencyRow("tray status round trip, installed service, 1 more client during " + idle + ", p50 (Wine)",
               flood.Meanwhile, traySingle, 50, "<= 50 ms");
    LatencyRow("tray status round trip, installed service, 1 more client during " + idle + ", p99 (Wine)",
               flood.Meanwhile, traySingle, 99, "<= 300 ms");
    Calls trayAll, plainAll;
    for (const Calls* calls : {&traySingle, &trayMany, &flood.Meanwhile}) trayAll.Add(*calls);
    for (const Calls* calls : {&plainSingle, &plainMany}) plainAll.Add(*calls);
    Bench::Row("tray status requests without a reply, installed service, all of the above (Wine)", Failures(trayAll),
               Failures(plainAll), "-", "0");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--plain") Bench::ServePlain(PlainPath, PlainInstances, argv[2]);
    if (argc != 2) {
        std::fprintf(stderr, "usage: ServicePipeBench FOLDER | --plain SIZE\n");
        return 64;
    }
    try {
        return Measure(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ServicePipeBench: %s\n", e.what());
        return 1;
    }
}
