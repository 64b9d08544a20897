// The installed service (started by bench/windows/service-pipe in this program's Wine prefix)
// against what one hostile signed-in user can do on the pipe, each phase with the stand-in made
// slow for it by the script; the other process of each flood is this program's, started with
// --flood, whose plain Win32 clients each send the flood's line again and again:
//   writers  16 clients that, again and again, ask for the status, read it and then write
//            without end: 20 status requests through the tray's client meanwhile (how many were
//            answered, p50, p99) against the same on the quiet pipe just before, and how many
//            of the writers' connections the service let go while they wrote;
//   gate     linked, a cycle holding the gate while its heartbeat waits 25 s: "link.start" (an
//            already linked PC's refusal) 20 times, alone, then while a process keeps 12 clients
//            of "monitoring.set" waiting for the gate;
//   trust    linked, trust requests answered after 15 s: "monitoring.set" and "network.request"
//            5 times each, alone, then while a process keeps 300 clients of "network.request";
//   codes    unlinked, exchanges answered after 15 s: "monitoring.set" (its refusal) 20 times,
//            "link.start" 5 times (each after "link.cancel"), "link.code" once, alone, then while
//            a process keeps 300 clients of "link.code";
//   padded   unlinked, exchanges answered after 30 s: a process of 8 clients sends "link.code"
//            padded to 60 KB and lets go at once, for 45 s: the service's private memory before,
//            the most of readings every 5 s meanwhile, and 70 s after (the script counts the
//            exchanges that reached the stand-in meanwhile);
//   partial  a process of 3,000 clients that each send 60,000 bytes of a line with no line feed
//            and hold on: the service's private memory before and the most of readings every
//            2 s while they connect and hold, and 10 status requests through the tray's client
//            meanwhile, against the same 10 alone just before;
//   after    unlinked, exchanges answered after 3 s: 20 plain clients, 4 at once, that send
//            "link.code", then 1,000 bytes more while it is held, then, once the reply is out,
//            read it: how many read a whole reply line, against the same 20 without the bytes
//            after the line.
// The requests measured are this process's, through the tray's own client and its time limits.
//
// usage: HostilePipeBench.exe FOLDER writers|gate|trust|codes|padded|partial|after   (prints rows)
//        HostilePipeBench.exe --flood CLIENTS wait|leave|hold FILE   (a flood: FILE holds the line;
//        with hold, each client sends it once and holds on, FILE.held counting those that sent it)
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchTable.h"
#include "bench/windows/FloodProcess.h"
#include "bench/windows/PlainPipe.h"
#include "bench/windows/ServiceAsking.h"
#include "core/api/ApiJson.h"
#include "core/Log.h"
#include "platform/Pipe.h"
#include "ui/WindowModel.h"

namespace {

using namespace Veridane;
using Bench::Calls;
using Bench::Clock;
using Bench::Millis;

constexpr int Statuses = 20;
constexpr std::chrono::milliseconds Pause{250};
const std::wstring ServicePath = LR"(\\.\pipe\Veridane)";
const char* const CodeLine = R"({"command":"link.code","code":"ABCD2345"})";
const char* const TrustLine = R"({"command":"network.request"})";
const char* const OffLine = R"({"command":"monitoring.set","enabled":false})";

std::filesystem::path folder;

Api::IpcRequest Command(const char* command, std::optional<std::string> code = std::nullopt) {
    Api::IpcRequest request;
    request.Command = command;
    request.Code = std::move(code);
    return request;
}

// A process of plain clients that send the line again and again, until this object ends it.
class Flood {
public:
    Flood(int clients, const std::string& line, const wchar_t* mode)
        : file_(Next()), process_(Self(), Command(clients, line, mode, file_)) {}
    Flood(int clients, const std::string& line, bool leave) : Flood(clients, line, leave ? L"leave" : L"wait") {}

    // What the flood's process wrote beside its line: with hold, how many clients sent theirs.
    int Held() const {
        int held = -1;
        std::ifstream(file_.string() + ".held") >> held;
        return held;
    }

private:
    static std::wstring Self() {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        return self;
    }
    static std::filesystem::path Next() {
        static int floods = 0;
        return folder / ("flood-" + std::to_string(++floods) + ".line");
    }
    static std::wstring Command(int clients, const std::string& line, const wchar_t* mode,
                                const std::filesystem::path& file) {
        std::ofstream(file, std::ios::binary) << line;
        return L"\"" + Self() + L"\" --flood " + std::to_wstring(clients) + L" " + mode + L" \"" + file.wstring() +
               L"\"";
    }

    const std::filesystem::path file_;
    Bench::FloodProcess process_;
};

// Requests without the reply expected, one after another, after which the rest are not asked:
// a service that answers none of them would otherwise hold the run for every time limit.
constexpr int GivenUpAfter = 3;

// Requests of one kind: the times and failures of those asked, and how many were not asked.
struct Asked {
    Calls Made;
    int NotAsked = 0;
};

// `count` requests one after another, a pause apart, through the tray's client: as failed those
// whose reply is not the one expected; once GivenUpAfter in a row had none, the rest are not
// asked.
Asked Ask(const Api::IpcRequest& request, int count, const std::function<bool(const Api::IpcResponse&)>& expected,
          std::chrono::milliseconds timeout = Ui::WindowModel::CommandTimeout) {
    Asked asked;
    int inARow = 0;
    for (int i = 0; i < count; ++i) {
        if (inARow == GivenUpAfter) {
            asked.NotAsked = count - i;
            break;
        }
        double ms = 0;
        auto reply = Bench::TrayCall(request, timeout, ms);
        bool ok = reply && expected(*reply);
        inARow = ok ? 0 : inARow + 1;
        asked.Made.Add(ms, ok);
        std::this_thread::sleep_for(Pause);
    }
    return asked;
}

auto Says(std::string message) {
    return [message](const Api::IpcResponse& reply) { return reply.Message == message; };
}
bool Answered(const Api::IpcResponse& reply) { return reply.Status.has_value(); }

std::string Of(const Asked& asked) {
    std::string of = std::to_string(asked.Made.Answered()) + " of " +
                     std::to_string(asked.Made.Ms.Size() + static_cast<std::size_t>(asked.NotAsked));
    if (asked.NotAsked > 0) of += " (" + std::to_string(asked.NotAsked) + " not asked)";
    return of;
}

// Rows of one kind of request, alone and during a flood: how many had the reply expected, and
// the median and the 99th percentile of the times of those asked.
void Rows(const std::string& what, Asked& during, Asked& alone, const std::string& p50Goal,
          const std::string& p99Goal) {
    Bench::Row(what + ": answered as expected (Wine)", Of(during), Of(alone) + " alone", "-", "all");
    Bench::Row(what + ", p50 (Wine)", during.Made.Ms.Percentile(50), alone.Made.Ms.Percentile(50), "ms", p50Goal);
    Bench::Row(what + ", p99 (Wine)", during.Made.Ms.Percentile(99), alone.Made.Ms.Percentile(99), "ms", p99Goal);
}

void Send(const char* command) {
    if (!Platform::Pipe::Call(Command(command), false, std::chrono::seconds(10)))
        throw std::runtime_error(std::string("the service did not take \"") + command + "\"");
}

// Clients that, until the stop, ask for the status, read it and then write without end; of the
// connections that had their reply well before the stop, how many the service let go while
// they wrote. One whose reply came just before the stop may still be being let go.
class Writers {
public:
    static constexpr auto Settle = std::chrono::seconds(5);

    explicit Writers(int count) {
        for (int i = 0; i < count; ++i) threads_.emplace_back([this] { Write(); });
    }
    ~Writers() { Stop(); }
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;

    void Stop() {
        stopAt_ = Clock::now().time_since_epoch().count();
        stop_ = true;
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }
    bool Started() const { return replied_ > static_cast<int>(threads_.size()); }
    int Connections() const { return connections_; }
    int LetGo() const { return letGo_; }

private:
    void Write() {
        const std::string request = std::string(R"({"command":"status"})") + "\n";
        const std::string chunk(4096, 'w');
        while (!stop_) {
            HANDLE pipe = CreateFileW(ServicePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                      nullptr);
            if (pipe == INVALID_HANDLE_VALUE) {
                WaitNamedPipeW(ServicePath.c_str(), 100);
                continue;
            }
            DWORD moved = 0;
            std::string held;
            char buffer[4096];
            bool replied = WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &moved, nullptr);
            while (replied && held.find('\n') == std::string::npos) {
                replied = ReadFile(pipe, buffer, sizeof buffer, &moved, nullptr) && moved > 0;
                held.append(buffer, replied ? moved : 0);
            }
            if (replied) {
                ++replied_;
                Clock::time_point repliedAt = Clock::now();
                while (!stop_ && WriteFile(pipe, chunk.data(), static_cast<DWORD>(chunk.size()), &moved, nullptr)) {
                }
                bool letGo = !stop_;
                if (letGo || repliedAt + Settle <= Clock::time_point(Clock::duration(stopAt_.load()))) {
                    ++connections_;
                    if (letGo) ++letGo_;
                }
            }
            CloseHandle(pipe);
        }
    }

    std::atomic<bool> stop_ = false;
    std::atomic<Clock::rep> stopAt_ = 0;
    std::atomic<int> replied_ = 0;
    std::atomic<int> connections_ = 0;
    std::atomic<int> letGo_ = 0;
    std::vector<std::thread> threads_;
};

void MeasureWriters() {
    Asked quiet = Ask(Api::IpcRequest{}, Statuses, Answered, Ui::WindowModel::StatusTimeout);
    Writers writers(16);
    auto end = Clock::now() + std::chrono::seconds(20);
    while (!writers.Started() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Asked meanwhile = Ask(Api::IpcRequest{}, Statuses, Answered, Ui::WindowModel::StatusTimeout);
    writers.Stop();
    std::printf("writers: %d connections wrote after their reply at least 5 s before the stop or ended, %d let go "
                "by the service\n",
                writers.Connections(), writers.LetGo());
    Rows("tray status, installed service, while 16 clients keep writing after their reply", meanwhile, quiet,
         "<= 50 ms", "<= 300 ms");
    char cell[64];
    std::snprintf(cell, sizeof cell, "%d of %d", writers.LetGo(), writers.Connections());
    Bench::Row("connections that wrote after their reply, let go by the installed service while they wrote (Wine)",
               cell, "-", "-", "all");
}

void MeasureGate() {
    // The cycle's heartbeat is on its way, and the cycle holds the gate until it is answered.
    Send("refresh");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto refused = Says("This PC is already connected.");
    Asked alone = Ask(Command("link.start"), Statuses, refused);
    Flood switches(12, OffLine, false);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Asked during = Ask(Command("link.start"), Statuses, refused);
    Rows("\"link.start\" on a linked PC, installed service, while 12 \"monitoring.set\" wait for a held gate", during,
         alone, "-", "<= 300 ms");
}

void MeasureTrust() {
    auto on = Says("Monitoring is back on. Your group has been told.");
    Asked switchAlone = Ask(Command("monitoring.set"), 5, on);
    Asked trustAlone = Ask(Command("network.request"), 5, Answered);
    Flood flood(300, TrustLine, false);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Asked switchDuring = Ask(Command("monitoring.set"), 5, on);
    Asked trustDuring = Ask(Command("network.request"), 5, Answered);
    std::string during = ", installed service, while another keeps 300 clients of \"network.request\" on a service that "
                         "answers in 15 s";
    Rows("another process's \"monitoring.set\" on a linked PC" + during, switchDuring, switchAlone,
         "within 2 s of alone", "-");
    Rows("another process's \"network.request\"" + during, trustDuring, trustAlone, "within 2 s of alone", "-");
}

void MeasureCodes() {
    auto notConnected = Says("This PC is not connected.");
    auto linking = [](const Api::IpcResponse& reply) { return reply.Ok && reply.Status && reply.Status->Link; };
    auto refused = [](const Api::IpcResponse& reply) { return reply.Status && !reply.Ok; };
    auto starts = [&] {
        Asked asked;
        for (int i = 0; i < 5; ++i) {
            Send("link.cancel");
            asked.Made.Add(Ask(Command("link.start"), 1, linking).Made);
        }
        Send("link.cancel");
        return asked;
    };
    Asked switchAlone = Ask(Command("monitoring.set"), Statuses, notConnected);
    Asked startAlone = starts();
    Asked codeAlone = Ask(Command("link.code", "WXYZ2345"), 1, refused);
    Flood flood(300, CodeLine, false);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Asked switchDuring = Ask(Command("monitoring.set"), Statuses, notConnected);
    Asked startDuring = starts();
    Asked codeDuring = Ask(Command("link.code", "WXYZ2345"), 1, refused);
    std::string during = ", installed service, while another keeps 300 clients of \"link.code\" on a service that "
                         "answers in 15 s";
    Rows("another process's \"monitoring.set\" on an unlinked PC" + during, switchDuring, switchAlone, "-",
         "<= 300 ms");
    Rows("another process's \"link.start\"" + during, startDuring, startAlone, "within 2 s of alone", "-");
    Rows("another process's \"link.code\"" + during, codeDuring, codeAlone, "within 2 s of alone", "-");
}

void MeasurePadded(DWORD service) {
    int threadsBefore = Bench::SettledThreadsOf(service);
    std::optional<double> before = Bench::PrivateKiB(folder, "padded-before");
    std::optional<double> most;
    Bench::ThreadWatch watch(service);
    {
        std::string padded =
            R"({"command":"link.code","code":"ABCD2345","padding":")" + std::string(60'000, 'p') + "\"}";
        Flood flood(8, padded, true);
        auto end = Clock::now() + std::chrono::seconds(45);
        for (int i = 0; Clock::now() < end; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            auto now = Bench::PrivateKiB(folder, "padded-" + std::to_string(i));
            if (now && (!most || *now > *most)) most = now;
            std::printf("padded: %.0f KiB at %d s\n", now.value_or(-1), (i + 1) * 5);
        }
    }
    int mostThreads = watch.Most();
    std::this_thread::sleep_for(std::chrono::seconds(70));
    std::optional<double> after = Bench::PrivateKiB(folder, "padded-after");
    std::printf("padded: memory %.0f KiB before, %.0f most, %.0f 70 s after; threads %d before, %d most\n",
                before.value_or(-1), most.value_or(-1), after.value_or(-1), threadsBefore, mostThreads);
    if (!before || !most || !after) throw std::runtime_error("the service's memory could not be read");
    std::string what = "padded \"link.code\" of clients that leave at once, sent for 45 s against a slow service";
    char cell[64];
    std::snprintf(cell, sizeof cell, "%+.1f MiB", (*most - *before) / 1024);
    Bench::Row("installed service's private memory growth, most while " + what + " (Wine)", cell,
               Bench::Amount(*before / 1024, "MiB") + " before", "-", "<= 32 MB");
    std::snprintf(cell, sizeof cell, "%+.1f MiB", (*after - *before) / 1024);
    Bench::Row("installed service's private memory growth, 70 s after " + what + " (Wine)", cell,
               Bench::Amount(*before / 1024, "MiB") + " before", "-", "<= 8 MB");
}

void MeasurePartial() {
    constexpr int Holders = 3000;
    constexpr int Requests = 10;
    constexpr auto Reading = std::chrono::seconds(2);
    Asked alone = Ask(Api::IpcRequest{}, Requests, Answered, Ui::WindowModel::StatusTimeout);
    std::optional<double> before = Bench::PrivateKiB(folder, "partial-before");
    std::optional<double> most;
    int readings = 0;
    auto read = [&] {
        auto now = Bench::PrivateKiB(folder, "partial-" + std::to_string(readings++));
        if (now && (!most || *now > *most)) most = now;
        return now;
    };
    Asked during;
    int held = -1;
    {
        Flood flood(Holders, std::string(60'000, 'p'), L"hold");
        // While they connect: until all hold theirs, or a minute.
        auto end = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < end && (held = flood.Held()) < Holders) {
            std::this_thread::sleep_for(Reading);
            auto now = read();
            std::printf("partial: %.0f KiB, %d clients sent theirs\n", now.value_or(-1), flood.Held());
        }
        // Then while they hold on, a reading between the requests.
        std::thread asking([&] { during = Ask(Api::IpcRequest{}, Requests, Answered, Ui::WindowModel::StatusTimeout); });
        auto asked = Clock::now();
        while (during.Made.Ms.Size() + static_cast<std::size_t>(during.NotAsked) < Requests &&
               Clock::now() - asked < std::chrono::seconds(120)) {
            std::this_thread::sleep_for(Reading);
            (void)read();
        }
        asking.join();
        (void)read();
        held = flood.Held();
    }
    const std::string load = Bench::LoadAverage();
    std::printf("partial: memory %.0f KiB before, %.0f most of %d readings; %d of %d clients sent their 60,000 bytes; "
                "load %s\n",
                before.value_or(-1), most.value_or(-1), readings, held, Holders, load.c_str());
    if (!before || !most) throw std::runtime_error("the service's memory could not be read");
    std::string what = "3,000 clients each hold 60,000 bytes of a line without its line feed";
    char cell[128];
    std::snprintf(cell, sizeof cell, "%+.1f MiB (%d sent theirs, load %s)", (*most - *before) / 1024, held, load.c_str());
    Bench::Row("installed service's private memory growth, most while " + what + " (Wine)", cell,
               Bench::Amount(*before / 1024, "MiB") + " before", "-", "<= 48 MB");
    Bench::Row("another process's tray status while " + what + ": answered (Wine)", Of(during), Of(alone) + " alone",
               "-", "10 of 10");
    Bench::Row("another process's tray status while " + what + ", p99 (Wine)", during.Made.Ms.Percentile(99),
               alone.Made.Ms.Percentile(99), "ms", "-");
}

// One plain client's "link.code" that sends `after` bytes more once its line is in and its
// command held, then reads its reply: whether the reply came whole, a line that decodes.
bool WholeReplyAfter(std::size_t after) {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    auto end = Clock::now() + std::chrono::seconds(30);
    while ((pipe = CreateFileW(ServicePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                               nullptr)) == INVALID_HANDLE_VALUE) {
        if (Clock::now() > end) return false;
        WaitNamedPipeW(ServicePath.c_str(), 100);
    }
    std::string request = std::string(CodeLine) + "\n";
    const std::string more(after, 'm');
    DWORD moved = 0;
    bool sent = WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &moved, nullptr);
    auto lineSent = Clock::now();
    // The exchange with the stand-in takes 3 s: the command is held by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (sent && after > 0) sent = WriteFile(pipe, more.data(), static_cast<DWORD>(more.size()), &moved, nullptr);
    // Read once the reply is out, so that it waits in the pipe: a service that let go of the
    // client then would throw it away.
    std::this_thread::sleep_until(lineSent + std::chrono::seconds(5));
    std::string held;
    char buffer[4096];
    while (sent && held.find('\n') == std::string::npos && ReadFile(pipe, buffer, sizeof buffer, &moved, nullptr) &&
           moved > 0)
        held.append(buffer, moved);
    CloseHandle(pipe);
    auto stop = held.find('\n');
    if (stop == std::string::npos) return false;
    auto reply = Api::ApiJson::Decode<Api::IpcResponse>(held.substr(0, stop));
    return reply.Ok() && reply.Value && reply.Value->Status;
}

// `count` clients, `atOnce` at a time (as many as one process may have waiting for the
// service): how many read their reply whole.
int WholeReplies(std::size_t after, int count, int atOnce) {
    std::atomic<int> whole = 0;
    for (int done = 0; done < count; done += atOnce) {
        std::vector<std::thread> clients;
        for (int i = 0; i < std::min(atOnce, count - done); ++i)
            clients.emplace_back([&] { whole += WholeReplyAfter(after) ? 1 : 0; });
        for (auto& client : clients) client.join();
    }
    return whole;
}

void MeasureAfter() {
    constexpr int Clients = 20;
    constexpr int AtOnce = 4;
    int plain = WholeReplies(0, Clients, AtOnce);
    int after = WholeReplies(1000, Clients, AtOnce);
    std::printf("after: %d of %d whole with 1,000 bytes after the line, %d of %d without\n", after, Clients, plain,
                Clients);
    Bench::Row("\"link.code\" whose client sends 1,000 bytes after its line while it is held, then reads: reply read "
               "whole (Wine)",
               std::to_string(after) + " of " + std::to_string(Clients) + " (load " + Bench::LoadAverage() + ")",
               std::to_string(plain) + " of " + std::to_string(Clients) + " without the bytes", "-", "20 of 20");
}

int Measure(const std::string& phase) {
    Core::Log::Init((folder / ("client-" + phase + ".log")).string());
    Bench::WaitForService();
    DWORD service = Bench::ServiceProcess();
    if (phase == "writers") MeasureWriters();
    else if (phase == "gate") MeasureGate();
    else if (phase == "trust") MeasureTrust();
    else if (phase == "codes") MeasureCodes();
    else if (phase == "padded") MeasurePadded(service);
    else if (phase == "partial") MeasurePartial();
    else if (phase == "after") MeasureAfter();
    else throw std::runtime_error("no phase " + phase);
    if (Bench::ServiceProcess() != service) throw std::runtime_error("the service was started again meanwhile");
    return 0;
}

}  // namespace

// A client of a hold flood: opens, sends the line once and holds on to its end, which it returns;
// none when it could not send it all.
HANDLE HoldOne(const std::string& line) {
    auto end = Clock::now() + std::chrono::seconds(60);
    HANDLE pipe = INVALID_HANDLE_VALUE;
    while ((pipe = CreateFileW(ServicePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                               nullptr)) == INVALID_HANDLE_VALUE) {
        if (Clock::now() > end) return nullptr;
        WaitNamedPipeW(ServicePath.c_str(), 100);
    }
    DWORD moved = 0;
    if (WriteFile(pipe, line.data(), static_cast<DWORD>(line.size()), &moved, nullptr) && moved == line.size())
        return pipe;
    CloseHandle(pipe);
    return nullptr;
}

// The flood's process: plain clients that send the line until the process is ended, or, with
// hold, that each send it once and hold on.
[[noreturn]] void Flooding(int clients, const std::string& mode, const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (mode == "hold") {
        constexpr int Threads = 30;
        std::atomic<int> held = 0;
        for (int t = 0; t < Threads; ++t)
            std::thread([&, share = clients / Threads + (t < clients % Threads ? 1 : 0)] {
                for (int i = 0; i < share; ++i)
                    if (HoldOne(line)) ++held;
            }).detach();
        for (;;) {
            Sleep(500);
            std::ofstream(file.string() + ".held.part") << held.load() << '\n';
            std::filesystem::rename(file.string() + ".held.part", file.string() + ".held");
        }
    }
    bool leave = mode == "leave";
    for (int i = 0; i < clients; ++i)
        std::thread([line, leave] {
            for (;;) (void)Bench::PlainExchange(ServicePath, line, std::chrono::seconds(60), leave);
        }).detach();
    Sleep(INFINITE);
    std::abort();
}

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--flood") Flooding(std::atoi(argv[2]), argv[3], argv[4]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: HostilePipeBench FOLDER writers|gate|trust|codes|padded|partial|after\n");
        return 64;
    }
    try {
        folder = argv[1];
        return Measure(argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "HostilePipeBench: %s\n", e.what());
        return 1;
    }
}
