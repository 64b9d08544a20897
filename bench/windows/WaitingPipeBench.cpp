// The installed service (started by bench/windows/service-pipe in this program's Wine prefix)
// while 40 commands wait in it, as a slow network or a user who keeps asking makes them wait:
//   codes     the service is not linked and the stand-in answers every enrollment-code exchange
//             after 25 s: 40 clients send "link.code" at once;
//   switches  the service is linked, the stand-in answers heartbeats after 25 s and monitoring
//             reports after 14 s: a "refresh" starts a cycle, which holds the gate while its
//             heartbeat waits, and 40 clients send "monitoring.set", on and off in turn, each of
//             which waits for the gate and then for its report; a 41st client connects and sends
//             nothing.
// Measured meanwhile: 20 status requests through the tray's own client, a quarter second apart
// (how many were answered, p50, p99, against the same client's round trips on the quiet pipe
// just before); how many of the 40 could connect; the service's threads (the most seen against
// the settled count before) and its private memory (the larger of two readings against before);
// and, for switches, when the silent client's connection was closed, counted from its connect,
// with how many threads above the count before the service had then (the switches this process
// may run at once busy waiting for the gate).
//
// usage: WaitingPipeBench.exe FOLDER codes|switches   (prints bench/BenchTable.h rows)
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchTable.h"
#include "bench/windows/ServiceAsking.h"
#include "core/Log.h"
#include "platform/Pipe.h"

namespace {

using namespace Veridane;
using Bench::Calls;
using Bench::Clock;
using Bench::Millis;

constexpr int Waiting = 40;
constexpr int Statuses = 20;
constexpr std::chrono::milliseconds StatusPause{250};

// A client that sends its line and waits for the reply or the end, on a thread of its own.
class Waiter {
public:
    explicit Waiter(std::string line)
        : thread_([this, line = std::move(line)] {
              Base::Deadline deadline = Base::Deadline::After(std::chrono::seconds(90));
              auto client = Platform::Pipe::Connect(Base::Deadline::After(std::chrono::seconds(20)));
              if (!client.End) return;
              connected_ = true;
              if (Platform::Pipe::WriteLine(*client.End, line, deadline)) return;
              (void)Platform::Pipe::ReadLine(*client.End, deadline);
          }) {}
    ~Waiter() { thread_.join(); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    bool Connected() const { return connected_; }

private:
    std::atomic<bool> connected_ = false;
    std::thread thread_;
};

// A client that connects and sends nothing: how long after its connect the service let go.
std::optional<double> SilentClientSeconds() {
    auto client = Platform::Pipe::Connect(Base::Deadline::After(std::chrono::seconds(20)));
    if (!client.End) return std::nullopt;
    auto connected = Clock::now();
    char byte;
    Platform::PipeIo read = client.End->Read(std::span<char>(&byte, 1), Base::Deadline::After(std::chrono::seconds(120)));
    if (!read.Ok()) return std::nullopt;
    return Millis(Clock::now() - connected) / 1000;
}

Calls StatusesMeanwhile(int count) {
    Calls calls;
    for (int i = 0; i < count; ++i) {
        double ms = 0;
        bool ok = Bench::TrayStatus(ms);
        calls.Add(ms, ok);
        std::this_thread::sleep_for(StatusPause);
    }
    return calls;
}

void Send(const std::string& command) {
    Api::IpcRequest request;
    request.Command = command;
    if (!Platform::Pipe::Call(request, false, std::chrono::seconds(10)))
        throw std::runtime_error("the service did not take \"" + command + "\"");
}

int Measure(const std::filesystem::path& folder, const std::string& phase) {
    bool switches = phase == "switches";
    if (!switches && phase != "codes") throw std::runtime_error("no phase " + phase);
    Core::Log::Init((folder / ("client-" + phase + ".log")).string());
    Bench::WaitForService();
    DWORD service = Bench::ServiceProcess();
    Calls quiet = StatusesMeanwhile(Statuses);
    int threadsBefore = Bench::SettledThreadsOf(service);
    std::optional<double> memoryBefore = Bench::PrivateKiB(folder, phase + "-before");

    Bench::ThreadWatch watch(service);
    if (switches) {
        // The cycle's heartbeat is on its way, and the cycle holds the gate until it is answered.
        Send("refresh");
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    std::optional<double> silentSeconds;
    int busyWhenClosed = -1;
    std::thread silent;
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < Waiting; ++i) {
        std::string line = switches ? std::string(R"({"command":"monitoring.set","enabled":)") +
                                          (i % 2 == 0 ? "false" : "true") + "}"
                                    : std::string(R"({"command":"link.code","code":"ABCD2345"})");
        waiters.push_back(std::make_unique<Waiter>(line));
    }
    if (switches) {
        silent = std::thread([&] {
            silentSeconds = SilentClientSeconds();
            busyWhenClosed = Bench::ThreadsOf(service) - threadsBefore;
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Calls meanwhile = StatusesMeanwhile(Statuses);
    std::optional<double> memoryDuring = Bench::PrivateKiB(folder, phase + "-during");
    if (auto later = Bench::PrivateKiB(folder, phase + "-later"); later && (!memoryDuring || *later > *memoryDuring))
        memoryDuring = later;
    if (silent.joinable()) silent.join();
    int connected = 0;
    for (const auto& waiter : waiters) connected += waiter->Connected();
    int mostThreads = watch.SoFar();
    waiters.clear();
    watch.Most();
    if (Bench::ServiceProcess() != service) throw std::runtime_error("the service was started again meanwhile");

    std::string what = switches ? "40 \"monitoring.set\" wait for a cycle holding the gate"
                                : "40 \"link.code\" wait for a service that answers after 25 s";
    std::printf("%s: %d of %d connected; status meanwhile %d of %d answered; threads %d -> %d; memory %.0f -> %.0f KiB\n",
                phase.c_str(), connected, Waiting, meanwhile.Answered(), Statuses, threadsBefore, mostThreads,
                memoryBefore.value_or(-1), memoryDuring.value_or(-1));
    char cell[96];
    std::snprintf(cell, sizeof cell, "%d of %d answered", meanwhile.Answered(), Statuses);
    Bench::Row("tray status, installed service, while " + what + " (Wine)", cell,
               std::to_string(quiet.Answered()) + " of " + std::to_string(Statuses) + " on the quiet pipe", "-",
               "20 of 20");
    Bench::Row("tray status round trip, installed service, while " + what + ", p50 (Wine)",
               meanwhile.Ms.Percentile(50), quiet.Ms.Percentile(50), "ms", "<= 50 ms");
    Bench::Row("tray status round trip, installed service, while " + what + ", p99 (Wine)",
               meanwhile.Ms.Percentile(99), quiet.Ms.Percentile(99), "ms", "<= 300 ms");
    std::snprintf(cell, sizeof cell, "%d of %d", connected, Waiting);
    Bench::Row("clients that could connect, installed service, of the " + what + " (Wine)", cell, "-", "-", "all");
    std::snprintf(cell, sizeof cell, "%d threads", mostThreads);
    Bench::Row("installed service's threads, most while " + what + ", against before (Wine)", cell,
               std::to_string(threadsBefore) + " threads", "-", "<= before + 40");
    if (memoryBefore && memoryDuring) {
        std::snprintf(cell, sizeof cell, "%+.1f MiB", (*memoryDuring - *memoryBefore) / 1024);
        Bench::Row("installed service's private memory growth while " + what + " (Wine)", cell,
                   Bench::Amount(*memoryBefore / 1024, "MiB") + " before", "-", "<= 32 MB");
    }
    if (switches) {
        std::snprintf(cell, sizeof cell, "%s, %d threads above before then",
                      silentSeconds ? Bench::Amount(*silentSeconds, "s").c_str() : "not closed", busyWhenClosed);
        Bench::Row("a connection that sends nothing, installed service, closed after, while " + what + " (Wine)", cell,
                   "60 s limit", "-", "at its limit");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: WaitingPipeBench FOLDER codes|switches\n");
        return 64;
    }
    try {
        return Measure(argv[1], argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "WaitingPipeBench: %s\n", e.what());
        return 1;
    }
}
