#pragma once
// The agent's side of app-usage recording: takes the sessions the tray reports (only from this
// program's own executable), spools them in "app-activity.json", answers with the applications
// to record, keeps that list fresh from the service, uploads finished sessions in batches, and
// opens the tray again when it stops reporting while applications are recorded.
//
// One lock guards everything; it is never held while the service is asked or the tray started.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

#include "base/DateTime.h"
#include "core/AgentRecords.h"
#include "core/api/ApiClient.h"
#include "core/api/IpcMessages.h"
#include "os/Clock.h"

namespace Veridane::Agent {

class AppActivity {
public:
    using Clock = std::function<Base::DateTimeOffset()>;

    static constexpr std::chrono::seconds ShortestListPeriod{60};
    static constexpr std::chrono::seconds LongestListPeriod{3600};
    static constexpr std::int32_t ListPeriodAfterNotFound = 3600;
    static constexpr std::chrono::seconds UploadPeriod{300};
    static constexpr int UploadPasses = 3;
    static constexpr std::chrono::seconds SilenceBeforeReopen{180};
    static constexpr std::chrono::seconds ReopenPeriod{600};

    // The clock gives the current UTC time; tests pass one they move.
    explicit AppActivity(bool dryRun, Clock clock = Os::Clock::UtcNow);

    // State = what "app-activity.json" holds.
    void Load();
    // The "apps" command: takes the sessions and answers with the watch policy, without a status.
    Api::IpcResponse Report(const Api::IpcRequest& request, std::uint32_t clientProcessId,
                             const Core::AgentConfig& config);
    // One main-loop step of a linked device: refresh the list, give up abandoned sessions,
    // upload and reopen the tray, each when due. Throws Base::Cancelled when `token` fires.
    void Sync(Api::ApiClient& api, const Core::AgentConfig& config, std::stop_token token);
    // Closes every spooled session and uploads what is ready.
    void Flush(Api::ApiClient& api, std::stop_token token);
    // Empties the spool and the cached list of applications, and saves.
    void Clear();
    void RefreshApps(Api::ApiClient& api, std::stop_token token);
    // Sends ready sessions, at most three batches of 100.
    void Upload(Api::ApiClient& api, std::stop_token token);
    void ReopenTray(const Core::AgentConfig& config, Base::DateTimeOffset now);

    // The process runs this program's own executable (full paths, compared ignoring case).
    static bool FromThisApp(std::uint32_t processId);
    // The process still runs and was created at exactly `started`.
    static bool ReporterAlive(std::uint32_t processId, std::int64_t started);

private:
    // The callers hold lock_.
    bool Recording(const Core::AgentConfig& config) const;
    void Save();

    const bool dryRun_;
    const Clock clock_;
    std::mutex lock_;
    Core::AppActivityState state_;
    bool foreignWarned_ = false;
    Base::DateTimeOffset lastUpload_ = Base::DateTimeOffset::MinValue();
    Base::DateTimeOffset lastReport_;
    Base::DateTimeOffset lastReopen_ = Base::DateTimeOffset::MinValue();
};

}  // namespace Veridane::Agent
