#pragma once
// What the benchmarks of the installed service share: the tray's own status call, timed; the
// service's process and its threads; and its private memory, asked of the script that runs the
// benchmark (Wine's GetProcessMemoryInfo reports no private usage, so the script reads it from
// Linux: the program makes NAME.ask in the folder it is given and reads the KiB from NAME.kib).
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/BenchTable.h"
#include "bench/windows/ThreadCount.h"
#include "platform/ServiceHost.h"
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

// One request as the tray makes it, timed until its callback: the reply, none without one.
inline std::optional<Api::IpcResponse> TrayCall(const Api::IpcRequest& request, std::chrono::milliseconds timeout,
                                                double& ms) {
    auto done = std::make_shared<std::promise<std::optional<Api::IpcResponse>>>();
    auto answered = done->get_future();
    auto start = Clock::now();
    Ui::IpcClient::Call(request, true, timeout,
                        [done](std::optional<Api::IpcResponse> reply, bool) { done->set_value(std::move(reply)); });
    auto reply = answered.get();
    ms = Millis(Clock::now() - start);
    return reply;
}

// One status request as the tray makes it, timed until its callback.
inline bool TrayStatus(double& ms) {
    auto reply = TrayCall(Api::IpcRequest{}, Ui::WindowModel::StatusTimeout, ms);
    return reply && reply->Ok && reply->Status;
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
