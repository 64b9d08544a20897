// The installed service (started by bench/windows/service-pipe or service-lines in this program's
// Wine prefix) while commands wait in it, as a slow network or a user who keeps asking makes them
// wait:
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
// Two phases flood the service from other processes, each a PipeFlood.exe of plain clients that
// send "link.code" again and again, waiting for each reply or the end; the service is not linked
// and the stand-in answers every exchange after 15 s:
//   turns     this process's "link.code", which the service refuses after 15 s, through the
//             tray's client: once alone, then 3 times, one after another, while 10, 20 and 40
//             processes of 8 clients each flood; each within the same call alone + 15 s?
//   stop      10 times: the service started (but the first time), 20 processes of 4 clients each
//             flooding and 10 clients of this process holding half a request line, then the stop
//             control, as "sc stop" sends it: when the service reported stopped and when its
//             process was gone, from the control.
//
// usage: WaitingPipeBench.exe FOLDER codes|switches          (prints bench/BenchTable.h rows)
//        WaitingPipeBench.exe FOLDER turns|stop PIPEFLOOD_EXE
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchTable.h"
#include "bench/windows/FloodProcess.h"
#include "bench/windows/ServiceAsking.h"
#include "core/Log.h"
#include "os/windows/Unique.h"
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

constexpr const char* CodeLine = R"({"command":"link.code","code":"ABCD2345"})";

// Processes of plain clients (PipeFlood.exe) that each send the line again and again, waiting for
// each reply or the end, until they go.
std::vector<std::unique_ptr<Bench::FloodProcess>> Floods(int processes, int clients,
                                                         const std::filesystem::path& program,
                                                         const std::filesystem::path& line) {
    std::wstring command = L"\"" + program.wstring() + L"\" " + std::to_wstring(clients) + L" 0 wait \"" +
                           line.wstring() + L"\"";
    std::vector<std::unique_ptr<Bench::FloodProcess>> floods;
    for (int i = 0; i < processes; ++i) floods.push_back(std::make_unique<Bench::FloodProcess>(program, command));
    return floods;
}

std::filesystem::path LineFile(const std::filesystem::path& folder, const std::string& line) {
    std::filesystem::path file = folder / "flood.line";
    std::ofstream(file, std::ios::binary) << line;
    return file;
}

void MeasureTurns(const std::filesystem::path& folder, const std::filesystem::path& flooder) {
    constexpr std::chrono::seconds Limit{60};
    constexpr double ServiceMs = 15'000;
    std::filesystem::path line = LineFile(folder, CodeLine);
    Api::IpcRequest code;
    code.Command = "link.code";
    code.Code = "WXYZ2345";
    // The service's refusal of the code, whenever it comes.
    auto ask = [&](double& ms) {
        auto reply = Bench::TrayCall(code, Limit, ms);
        return reply && reply->Status && !reply->Ok;
    };
    double alone = 0;
    if (!ask(alone)) throw std::runtime_error("the code had no answer on the quiet service");
    for (int processes : {10, 20, 40}) {
        auto floods = Floods(processes, 8, flooder, line);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        int within = 0;
        double slowest = 0;
        std::string times;
        for (int i = 0; i < 3; ++i) {
            double ms = 0;
            bool answered = ask(ms);
            within += answered && ms <= alone + ServiceMs;
            slowest = std::max(slowest, ms);
            times += (i ? ", " : "") + Bench::Amount(ms / 1000, "s") + (answered ? "" : " unanswered");
            std::this_thread::sleep_for(StatusPause);
        }
        floods.clear();
        std::printf("turns: %d processes: %s (alone %.1f s)\n", processes, times.c_str(), alone / 1000);
        std::string what = "another process's \"link.code\", installed service, while " + std::to_string(processes) +
                           " processes flood \"link.code\" on a service that answers in 15 s";
        char cell[64];
        std::snprintf(cell, sizeof cell, "%d of 3", within);
        Bench::Row(what + ": answered within the same call alone + 15 s (Wine)", cell, "-", "-", "3 of 3");
        Bench::Row(what + ", slowest (Wine)", slowest / 1000, alone / 1000, "s", "<= alone + 15 s");
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
}

// A client of this process that holds half a request line until it goes.
class HalfLine {
public:
    HalfLine() {
        for (int tries = 0; tries < 200 && pipe_ == INVALID_HANDLE_VALUE; ++tries) {
            pipe_ = CreateFileW(LR"(\\.\pipe\Veridane)", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr);
            if (pipe_ == INVALID_HANDLE_VALUE) WaitNamedPipeW(LR"(\\.\pipe\Veridane)", 100);
        }
        DWORD written = 0;
        if (pipe_ != INVALID_HANDLE_VALUE) WriteFile(pipe_, R"({"command":"sta)", 15, &written, nullptr);
    }
    ~HalfLine() {
        if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    }
    HalfLine(const HalfLine&) = delete;
    HalfLine& operator=(const HalfLine&) = delete;

private:
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

DWORD ServiceState(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                              &needed))
        return 0;
    return status.dwCurrentState;
}

void MeasureStop(const std::filesystem::path& folder, const std::filesystem::path& flooder) {
    constexpr int Rounds = 10;
    constexpr double HintSeconds = 8;
    std::filesystem::path line = LineFile(folder, CodeLine);
    Os::Windows::UniqueService manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    Os::Windows::UniqueService service(
        manager ? OpenServiceW(manager.get(), L"Veridane", SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS)
                : nullptr);
    if (!service) throw std::runtime_error("the service cannot be controlled");
    int within = 0;
    double slowestGone = 0;
    double slowestStopped = 0;
    double mostAfterStopped = 0;
    for (int round = 0; round < Rounds; ++round) {
        if (round > 0 && !StartServiceW(service.get(), 0, nullptr))
            throw std::runtime_error("the service did not start again (error " + std::to_string(GetLastError()) + ")");
        Bench::WaitForService();
        Os::Windows::UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, Bench::ServiceProcess()));
        if (!process) throw std::runtime_error("the service's process cannot be followed");
        auto floods = Floods(20, 4, flooder, line);
        std::vector<std::unique_ptr<HalfLine>> reading;
        for (int i = 0; i < 10; ++i) reading.push_back(std::make_unique<HalfLine>());
        std::this_thread::sleep_for(std::chrono::seconds(3));

        auto start = Clock::now();
        SERVICE_STATUS status{};
        if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status))
            throw std::runtime_error("the stop control was refused (error " + std::to_string(GetLastError()) + ")");
        std::optional<double> stopped;
        std::optional<double> gone;
        while (!gone && Clock::now() - start < std::chrono::seconds(120)) {
            if (WaitForSingleObject(process.get(), 10) == WAIT_OBJECT_0) gone = Millis(Clock::now() - start) / 1000;
            if (!stopped && ServiceState(service.get()) == SERVICE_STOPPED) stopped = Millis(Clock::now() - start) / 1000;
        }
        if (!stopped && ServiceState(service.get()) == SERVICE_STOPPED) stopped = gone;
        floods.clear();
        reading.clear();
        if (!gone || !stopped) throw std::runtime_error("the service's process was not gone 120 s after the stop");
        std::printf("stop %d: stopped reported after %.2f s, process gone after %.2f s\n", round + 1, *stopped, *gone);
        within += *gone <= HintSeconds;
        slowestGone = std::max(slowestGone, *gone);
        slowestStopped = std::max(slowestStopped, *stopped);
        mostAfterStopped = std::max(mostAfterStopped, *gone - *stopped);
    }
    if (!StartServiceW(service.get(), 0, nullptr)) throw std::runtime_error("the service did not start again");
    std::string what = "installed service, while 20 processes keep \"link.code\" waiting on a service that answers "
                       "in 15 s and 10 clients hold half a line";
    char cell[64];
    std::snprintf(cell, sizeof cell, "%d of %d", within, Rounds);
    Bench::Row("stop control to the service's process gone within the 8 s stop hint, " + what + " (Wine)", cell, "-",
               "-", "10 of 10");
    Bench::Row("stop control to the service's process gone, slowest of 10, " + what + " (Wine)", slowestGone,
               HintSeconds, "s", "<= 8 s");
    Bench::Row("stop control to the stopped report, slowest of 10, " + what + " (Wine)", slowestStopped, HintSeconds,
               "s", "<= 8 s");
    Bench::Row("stopped report to the service's process gone, most of 10, " + what + " (Wine)", mostAfterStopped, 0,
               "s", "right after");
}

int Measure(const std::filesystem::path& folder, const std::string& phase, const std::filesystem::path& flooder) {
    bool switches = phase == "switches";
    if (!switches && phase != "codes" && phase != "turns" && phase != "stop")
        throw std::runtime_error("no phase " + phase);
    Core::Log::Init((folder / ("client-" + phase + ".log")).string());
    Bench::WaitForService();
    if (phase == "turns" || phase == "stop") {
        if (phase == "turns") MeasureTurns(folder, flooder);
        else MeasureStop(folder, flooder);
        return 0;
    }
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
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: WaitingPipeBench FOLDER codes|switches|turns|stop [PIPEFLOOD_EXE]\n");
        return 64;
    }
    try {
        return Measure(argv[1], argv[2], argc == 4 ? argv[3] : "");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "WaitingPipeBench: %s\n", e.what());
        return 1;
    }
}
