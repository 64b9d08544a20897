#pragma once
// The app-session spool the tray reports into. This build keeps the stored spool and answers
// the tray that nothing is recorded; uploads come with the rest of app activity.
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "core/AgentRecords.h"
#include "core/api/ApiClient.h"
#include "core/api/IpcMessages.h"

namespace Veridane::Agent {

class AppActivity {
public:
    explicit AppActivity(bool dryRun) : dryRun_(dryRun) {}

    void Load();
    // The "apps" command: the watch policy, without a status.
    Core::IpcResponse Report(const Core::IpcRequest& request, std::uint32_t clientProcessId,
                             const Core::AgentConfig& config);
    void Sync(Core::ApiClient& client, const Core::AgentConfig& config, std::stop_token token);
    // Empties the spool and the cached list of applications, and saves.
    void Clear();

private:
    void Save();

    [[maybe_unused]] const bool dryRun_;
    std::mutex lock_;
    Core::AppActivityState state_;
};

}  // namespace Veridane::Agent
