// What a status exchange costs the server's side: the installed service (started by
// bench/windows/service-requests in this program's Wine prefix) against the plain Win32 server
// (PlainPipe.h, in a child process of this program, answering with a reply as long as the
// service's status reply), both asked by the same plain client (Bench::PlainExchange) on this
// program's main thread, one exchange after another.
//   time   the exchange's time, p50 and p99, of each server, in blocks that take turns so that
//          a change in the machine's load falls on both alike (in an untraced session);
//   count  in a session whose wineserver traces every request (`wineserver -d1`): CALLS exchanges
//          with each server between two marks the trace shows (an open of a named event that
//          does not exist, named after the server), after a warm-up; the server process's
//          threads just before its first mark go to FOLDER/KIND.threads with the calls made and
//          those that failed, for the script to know whose requests to count.
//
// usage: ServiceRequestsBench.exe FOLDER time|count CALLS   (time prints rows; count, for the script)
//        ServiceRequestsBench.exe --plain SIZE   (the reference server; started by the above)
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "bench/BenchTable.h"
#include "bench/windows/PlainPipe.h"
#include "bench/windows/ServiceAsking.h"
#include "core/Log.h"
#include "core/api/ApiJson.h"
#include "platform/Pipe.h"

namespace {

using namespace Veridane;
using Bench::Clock;
using Bench::Millis;

constexpr int WarmUpCalls = 20;
constexpr int Blocks = 6;
constexpr int PlainInstances = 8;
const std::wstring ServicePath = LR"(\\.\pipe\Veridane)";
const std::wstring PlainPath = LR"(\\.\pipe\VeridaneBenchPlain)";
const std::string StatusLine = R"({"command":"status"})";
constexpr std::chrono::seconds ExchangeTimeout{10};

struct Server {
    std::string Kind;
    const std::wstring& Path;
    std::function<bool(const std::string&)> Expected;
};

bool Exchange(const Server& server) {
    auto reply = Bench::PlainExchange(server.Path, StatusLine, ExchangeTimeout);
    return reply && server.Expected(*reply);
}

// A request the trace shows with the name in it, and which changes nothing.
void Mark(const std::string& kind, const char* edge) {
    std::wstring name = L"VeridaneTraceMark." + std::wstring(kind.begin(), kind.end()) + L"." +
                        std::wstring(edge, edge + std::char_traits<char>::length(edge));
    if (HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str())) CloseHandle(event);
}

void Count(const std::filesystem::path& folder, const Server& server, DWORD process, int calls) {
    for (int i = 0; i < WarmUpCalls; ++i)
        if (!Exchange(server)) throw std::runtime_error(server.Kind + ": a warm-up exchange had no status");
    auto threads = Bench::ThreadIdsOf(process);
    if (!threads) throw std::runtime_error("the server's threads cannot be listed");
    int failed = 0;
    Mark(server.Kind, "start");
    for (int i = 0; i < calls; ++i)
        if (!Exchange(server)) ++failed;
    Mark(server.Kind, "end");
    std::ofstream out(folder / (server.Kind + ".threads"));
    out << "calls " << calls << "\nfailed " << failed << "\nthreads";
    for (DWORD id : *threads) out << ' ' << id;
    out << '\n';
    std::printf("%s: %d exchanges, %d failed, %zu server threads before\n", server.Kind.c_str(), calls, failed,
                threads->size());
}

void Time(const Server& service, const Server& plain, int calls) {
    Bench::Calls ours, reference;
    auto block = [&](const Server& server, Bench::Calls& into) {
        for (int i = 0; i < calls / Blocks; ++i) {
            auto start = Clock::now();
            bool ok = Exchange(server);
            into.Add(Millis(Clock::now() - start), ok);
        }
    };
    for (int i = 0; i < WarmUpCalls; ++i) (void)Exchange(service), (void)Exchange(plain);
    for (int b = 0; b < Blocks; ++b) {
        if (b % 2 == 0) block(service, ours), block(plain, reference);
        else block(plain, reference), block(service, ours);
    }
    const std::string load = Bench::LoadAverage();
    std::printf("time: %zu exchanges each, failed %d (reference %d); load %s\n", ours.Ms.Size(), ours.Failed,
                reference.Failed, load.c_str());
    const std::string what = "status exchange by the plain client, installed service";
    Bench::Row(what + ", p50 (Wine)", Bench::Amount(ours.Ms.Percentile(50), "ms") + " (load " + load + ")",
               Bench::Amount(reference.Ms.Percentile(50), "ms"),
               Bench::Ratio(ours.Ms.Percentile(50), reference.Ms.Percentile(50)), "<= 1.2x");
    Bench::Row(what + ", p99 (Wine)", ours.Ms.Percentile(99), reference.Ms.Percentile(99), "ms", "-");
    Bench::Row(what + ", exchanges without a reply (Wine)", std::to_string(ours.Failed) + " failed",
               std::to_string(reference.Failed) + " failed", "-", "0");
}

int Measure(const std::filesystem::path& folder, const std::string& mode, int calls) {
    Core::Log::Init((folder / "client.log").string());
    Bench::WaitForService();
    DWORD service = Bench::ServiceProcess();
    auto status = Platform::Pipe::Call(Api::IpcRequest{}, false, std::chrono::seconds(10));
    if (!status) throw std::runtime_error("the service gave no status");
    const std::string plainReply = Bench::ReplyOfSize(Api::ApiJson::Encode(*status).size());
    Bench::PlainServerProcess reference(PlainPath, plainReply.size(), StatusLine);

    Server ours{"service", ServicePath,
                [](const std::string& reply) { return reply.rfind(R"({"ok":true,"status":{)", 0) == 0; }};
    Server plain{"plain", PlainPath, [&](const std::string& reply) { return reply == plainReply; }};
    if (mode == "time") {
        Time(ours, plain, calls);
    } else if (mode == "count") {
        Count(folder, ours, service, calls);
        Count(folder, plain, reference.ProcessId(), calls);
    } else {
        throw std::runtime_error("no mode " + mode);
    }
    if (Bench::ServiceProcess() != service) throw std::runtime_error("the service was started again meanwhile");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--plain") Bench::ServePlain(PlainPath, PlainInstances, argv[2]);
    if (argc != 4) {
        std::fprintf(stderr, "usage: ServiceRequestsBench FOLDER time|count CALLS | --plain SIZE\n");
        return 64;
    }
    try {
        return Measure(argv[1], argv[2], std::stoi(argv[3]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ServiceRequestsBench: %s\n", e.what());
        return 1;
    }
}
