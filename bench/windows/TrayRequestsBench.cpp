// What one tray call asks of the system, on the client's side: run by bench/windows/tray-requests
// against the installed service in a Wine session whose server traces every request
// (`wineserver -d1`), which the script then counts. Two kinds of call, one after another from
// this program's main thread, each between two marks the trace shows (an open of a named event
// that does not exist, named after the kind):
// - "tray": a status request as the tray makes it (Bench::TrayCall: Ui::IpcClient's call on a
//   tray's polls' worker, the server verified, the reply handed to the waiting thread);
// - "plain": the plain client pattern's exchange with the same service (PlainPipe.h) on the
//   system's thread pool, its reply handed over in the same way (Bench::PlainCall).
// Each kind is warmed up first (workers started, the service's process verified and held),
// and the threads this process has just before its first mark are written to FOLDER/KIND.threads
// with the calls made and those that failed, for the script to know whose requests to count.
//
// usage: TrayRequestsBench.exe FOLDER CALLS   (prints nothing for the table: the script does)
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench/windows/ServiceAsking.h"
#include "core/Log.h"

namespace {

using namespace Veridane;

constexpr int WarmUpCalls = 20;
const std::wstring ServicePath = LR"(\\.\pipe\Veridane)";
const std::string StatusLine = R"({"command":"status"})";

bool TrayStatusCall() {
    double ms = 0;
    return Bench::TrayStatus(ms);
}

bool PlainStatusCall() {
    auto reply = Bench::PlainCall(ServicePath, StatusLine, Ui::WindowModel::StatusTimeout);
    return reply && reply->rfind(R"({"ok":true,"status":{)", 0) == 0;
}

// A request the trace shows with the name in it, and which changes nothing.
void Mark(const std::string& kind, const char* edge) {
    std::wstring name = L"VeridaneTraceMark." + std::wstring(kind.begin(), kind.end()) + L"." +
                        std::wstring(edge, edge + std::char_traits<char>::length(edge));
    if (HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str())) CloseHandle(event);
}

void Measure(const std::filesystem::path& folder, const std::string& kind, const std::function<bool()>& call,
             int calls) {
    for (int i = 0; i < WarmUpCalls; ++i)
        if (!call()) throw std::runtime_error(kind + ": a warm-up call had no status");
    auto threads = Bench::ThreadIdsOf(GetCurrentProcessId());
    if (!threads) throw std::runtime_error("this process's threads cannot be listed");
    int failed = 0;
    Mark(kind, "start");
    for (int i = 0; i < calls; ++i)
        if (!call()) ++failed;
    Mark(kind, "end");
    std::ofstream out(folder / (kind + ".threads"));
    out << "calls " << calls << "\nfailed " << failed << "\nthreads";
    for (DWORD id : *threads) out << ' ' << id;
    out << '\n';
    std::printf("%s: %d calls, %d failed, %zu threads before\n", kind.c_str(), calls, failed, threads->size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: TrayRequestsBench FOLDER CALLS\n");
        return 64;
    }
    try {
        const std::filesystem::path folder(argv[1]);
        const int calls = std::stoi(argv[2]);
        Core::Log::Init((folder / "client.log").string());
        Bench::WaitForService();
        Measure(folder, "tray", TrayStatusCall, calls);
        Measure(folder, "plain", PlainStatusCall, calls);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "TrayRequestsBench: %s\n", e.what());
        return 1;
    }
}
