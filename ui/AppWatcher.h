#pragma once
// Records which monitored application is in front while the user is at the machine, and
// reports the sessions to the agent over the pipe, which answers with the applications to
// watch. Runs in the tray because only the user's own session can see its foreground window.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/DateTime.h"
#include "base/Sync.h"
#include "core/AppSessionBuilder.h"
#include "core/api/IpcMessages.h"
#include "platform/Foreground.h"

namespace Veridane::Ui {

class AppWatcher {
public:
    using Clock = std::function<Base::DateTimeOffset()>;

    static constexpr std::chrono::seconds WatchingInterval{2};
    static constexpr std::chrono::seconds IdleInterval{30};
    static constexpr std::chrono::seconds ReportInterval{30};
    static constexpr std::chrono::seconds ReportTimeout{10};
    static constexpr std::chrono::seconds LastReportTimeout{2};
    static constexpr std::chrono::seconds FailureWait{60};
    static constexpr std::size_t SessionsPerReport = 100;
    static constexpr std::size_t PendingLimit = 1000;

    // verifyServer: talk only to a pipe served by the running service. The clock gives the
    // current UTC time (the system's by default).
    explicit AppWatcher(bool verifyServer, Clock clock = {});
    // Ends the loop (the thread is stopped and joined) without a report; Stop is the orderly end.
    ~AppWatcher() = default;
    AppWatcher(const AppWatcher&) = delete;
    AppWatcher& operator=(const AppWatcher&) = delete;

    // Starts the sampling and reporting loop on a thread of its own.
    void Start();
    // Once: closes the open session, ends the loop and makes a last report, waited for up to
    // LastReportTimeout. Later calls do nothing. Throws nothing: what fails is given up.
    void Stop();
    // A WTS session-change code: lock and disconnect pause the watcher, unlock and connect
    // resume it.
    void SessionChanged(std::uint32_t code);
    // Not stopped, not locked, and some application is monitored.
    [[nodiscard]] bool Watching();

    // The steps of the loop.
    void Sample(Base::DateTimeOffset now);
    [[nodiscard]] Base::DateTimeOffset LastInput(Base::DateTimeOffset now, bool readController);
    // Sends the oldest pending sessions and the open one; the reply's watch list replaces the
    // monitored set. The deadline's token ends the exchange early.
    void Report(const Base::Deadline& deadline);
    [[nodiscard]] static Core::AppSessionReport ToReport(const Core::AppSession& session, bool open);

    // What the watcher holds, oldest first, and the applications it watches.
    [[nodiscard]] std::vector<Core::AppSession> Pending();
    [[nodiscard]] std::set<std::string> Monitored();

private:
    void Run(std::stop_token stop);
    // Under the lock: queues closed sessions, keeping the newest PendingLimit.
    void Keep(const std::vector<Core::AppSession>& closed);
    // Under the lock: closes the open session now.
    void CloseOpen();

    const bool verifyServer_;
    const Clock clock_;

    std::mutex lock_;
    Core::AppSessionBuilder sampler_;
    std::deque<Core::AppSession> pending_;
    std::set<std::string> monitored_;
    bool locked_ = false;
    bool stopped_ = false;
    bool overflowWarned_ = false;
    bool controllerReadLastTime_ = false;
    Platform::Foreground::ControllerReading controller_;
    Base::DateTimeOffset lastControllerChange_ = Base::DateTimeOffset::MinValue();

    // Last, so that it is stopped and joined before the state it uses goes.
    std::jthread loop_;
};

}  // namespace Veridane::Ui
