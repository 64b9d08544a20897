#pragma once
// What the benchmarks of the installed service share: the tray's own call, timed as the tray
// waits for it, beside the plain client's exchange waited for in the same way; the service's
// process and its threads; and its private memory, asked of the script that runs the benchmark
// (Wine's GetProcessMemoryInfo reports no private usage, so the script reads it from Linux: the
// program makes NAME.ask in the folder it is given and reads the KiB from NAME.kib).
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchTable.h"
#include "bench/windows/PlainPipe.h"
#include "bench/windows/ThreadCount.h"
#include "platform/ServiceHost.h"
#include "ui/CallWorkers.h"
#include "ui/IpcClient.h"
#include "ui/WindowModel.h"

namespace Veridane::Bench {

using Clock = std::chrono::steady_clock;

inline double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Latencies of one kind of call, and how many of the calls failed.
struct Calls {
    Sample Ms;
    int Failed = 0;
    void Add(double ms, bool ok) {
        Ms.Add(ms);
        if (!ok) ++Failed;
    }
    void Add(const Calls& other) {
        Ms.Add(other.Ms);
        Failed += other.Failed;
    }
    int Answered() const { return static_cast<int>(Ms.Size()) - Failed; }
};

// A reply handed to the thread that waits for it, as the tray's window is handed one: whoever
// has it posts a message to the waiting thread, which waits for its messages. One per call,
// made on the waiting thread; nothing is made per call but the message.
template <class T>
class Handover {
public:
    Handover() : waiting_(GetCurrentThreadId()) { Prepare(); }
    Handover(const Handover&) = delete;
    Handover& operator=(const Handover&) = delete;

    // On any thread, once.
    void Give(T value) {
        // The waiting thread may see the value and end the call before the message is posted.
        DWORD waiting = waiting_;
        value_ = std::move(value);
        given_.store(true, std::memory_order_release);
        PostThreadMessageW(waiting, WM_APP, 0, 0);
    }
    // On the thread that made it. A message left by an earlier call that ended before its
    // message came is taken here and changes nothing.
    T Wait() {
        MSG message;
        while (!given_.load(std::memory_order_acquire)) GetMessageW(&message, nullptr, WM_APP, WM_APP);
        return std::move(value_);
    }

    // Makes the calling thread's message queue, which its first look at it does: a thread's first
    // call then costs no more than its next ones.
    static void Prepare() {
        thread_local bool prepared = [] {
            MSG message;
            PeekMessageW(&message, nullptr, WM_APP, WM_APP, PM_NOREMOVE);
            return true;
        }();
        (void)prepared;
    }

private:
    const DWORD waiting_;
    T value_{};
    std::atomic<bool> given_ = false;
};

// What a tray process has for its calls: a worker for the window's status polls and a few for
// its commands, each ending after 20 s without work, as Ui::IpcClient::Call's.
struct Tray {
    Ui::CallWorkers Polls{1, std::chrono::seconds(20)};
    Ui::CallWorkers Commands{4, std::chrono::seconds(20)};
};

// A call takes a tray that no other call is using, so that calls made at the same time come from
// as many trays, as the same number of tray processes would make them, while calls one after
// another come from one tray, as one tray's polls do. Trays are kept for the next calls.
class Trays {
public:
    class Taken {
    public:
        Taken(Trays& trays, std::unique_ptr<Tray> tray) : trays_(trays), tray_(std::move(tray)) {}
        ~Taken() { trays_.Put(std::move(tray_)); }
        Taken(const Taken&) = delete;
        Taken& operator=(const Taken&) = delete;
        Tray& operator*() const { return *tray_; }

    private:
        Trays& trays_;
        std::unique_ptr<Tray> tray_;
    };

    Taken Take() {
        std::lock_guard hold(lock_);
        if (free_.empty()) return Taken(*this, std::make_unique<Tray>());
        auto tray = std::move(free_.back());
        free_.pop_back();
        return Taken(*this, std::move(tray));
    }

private:
    void Put(std::unique_ptr<Tray> tray) {
        std::lock_guard hold(lock_);
        free_.push_back(std::move(tray));
    }

    std::mutex lock_;
    std::vector<std::unique_ptr<Tray>> free_;
};

inline Trays& BenchTrays() {
    static Trays trays;
    return trays;
}

// One request as a tray makes it (Ui::IpcClient's call with server verification, a status poll
// on the polls' worker, any other command on the commands'), timed until the reply is handed to
// this thread: the reply, none without one.
inline std::optional<Api::IpcResponse> TrayCall(const Api::IpcRequest& request, std::chrono::milliseconds timeout,
                                                double& ms) {
    auto tray = BenchTrays().Take();
    Ui::CallWorkers& workers = request.Command == "status" ? (*tray).Polls : (*tray).Commands;
    Handover<std::optional<Api::IpcResponse>> reply;
    auto start = Clock::now();
    Ui::IpcClient::CallOn(workers, request, true, timeout,
                          [&reply](std::optional<Api::IpcResponse> answer, bool) { reply.Give(std::move(answer)); });
    auto answer = reply.Wait();
    ms = Millis(Clock::now() - start);
    return answer;
}

// The reference of TrayCall: one exchange by the plain client pattern (PlainPipe.h) on the
// system's thread pool, the plain way to keep a blocking call off a window's thread, its reply
// handed to this thread in the same way.
inline std::optional<std::string> PlainCall(const std::wstring& path, const std::string& line,
                                            std::chrono::milliseconds timeout) {
    struct Work {
        const std::wstring& Path;
        const std::string& Line;
        std::chrono::milliseconds Timeout;
        Handover<std::optional<std::string>> Reply;
    } work{path, line, timeout, {}};
    auto run = [](PTP_CALLBACK_INSTANCE, void* context) {
        auto& work = *static_cast<Work*>(context);
        work.Reply.Give(PlainExchange(work.Path, work.Line, work.Timeout));
    };
    if (!TrySubmitThreadpoolCallback(run, &work, nullptr)) return std::nullopt;
    return work.Reply.Wait();
}

// One status request as a tray makes it, timed until its reply is handed over.
inline bool TrayStatus(double& ms) {
    auto reply = TrayCall(Api::IpcRequest{}, Ui::WindowModel::StatusTimeout, ms);
    return reply && reply->Ok && reply->Status;
}

// The machine's load averages over 1, 5 and 15 minutes ("1.20 0.80 0.50"), read from Linux through
// the drive that Wine maps to its root; "?" where there is none.
inline std::string LoadAverage() {
    std::ifstream file(R"(Z:\proc\loadavg)");
    std::string one, five, fifteen;
    if (!(file >> one >> five >> fifteen)) return "?";
    return one + " " + five + " " + fifteen;
}

// The service's private memory in KiB, read by the script; none when it gave no answer.
inline std::optional<double> PrivateKiB(const std::filesystem::path& folder, const std::string& name) {
    std::ofstream(folder / (name + ".ask")).put('\n');
    auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
        double kib = 0;
        if (std::ifstream answer(folder / (name + ".kib")); answer >> kib) return kib;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

inline DWORD ServiceProcess() {
    DWORD pid = Platform::ServiceHost::ProcessId();
    if (pid == 0) throw std::runtime_error("the service is not running");
    return pid;
}

inline void WaitForService() {
    auto end = Clock::now() + std::chrono::seconds(60);
    double ms = 0;
    while (!TrayStatus(ms)) {
        if (Clock::now() > end) throw std::runtime_error("the tray's client had no status from the service");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

// The most threads a process is seen with while it lives.
class ThreadWatch {
public:
    explicit ThreadWatch(DWORD process)
        : thread_([this, process] {
              while (!stop_) {
                  if (int now = ThreadsOf(process); now > most_) most_ = now;
                  std::this_thread::sleep_for(std::chrono::milliseconds(250));
              }
          }) {}
    ~ThreadWatch() { Most(); }
    ThreadWatch(const ThreadWatch&) = delete;
    ThreadWatch& operator=(const ThreadWatch&) = delete;

    // Ends the watch.
    int Most() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return most_;
    }
    int SoFar() const { return most_; }

private:
    std::atomic<bool> stop_ = false;
    std::atomic<int> most_ = -1;
    std::thread thread_;
};

}  // namespace Veridane::Bench
