/*
 * Run carries out the uninstall in a fixed order. It closes the tray apps and loads the stored
 * configuration; for a linked device it then reports monitoring off, uploads the last sessions and
 * restores DNS. Each of those steps catches its own errors so the next still runs. The data is
 * deleted last because the steps before it read it.
 */
#include "agent/Uninstall.h"

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "agent/AppActivity.h"
#include "agent/DnsState.h"
#include "agent/MonitorAgent.h"
#include "core/AgentRecords.h"
#include "core/ConfigStore.h"
#include "core/Log.h"
#include "core/api/ApiClient.h"
#include "platform/Sessions.h"

namespace Veridane::Agent::Uninstall {

namespace {

namespace Log = Core::Log;

constexpr std::chrono::seconds RequestTimeout{10};

// Each request uses the stored token and pinned address, the built-in base URL when none is
// stored, and a ten-second timeout.
std::unique_ptr<Api::ApiClient> Client(const Core::AgentConfig& config) {
    return std::make_unique<Api::ApiClient>(config.BaseUrl.value_or(std::string(BuiltInBaseUrl)), config.Token,
                                             config.PolicyIp, RequestTimeout);
}

// Always "off": the program is gone, whichever way monitoring stood.
void TellGroup(const Core::AgentConfig& config) {
    try {
        // An empty stop token cannot be stopped, so only the timeout bounds the wait.
        auto result = Client(config)->SetMonitoring(false, "uninstall", {});
        if (result.Ok()) Log::Write("info", "Told the group the app was removed");
        else Log::Write("info", "Could not tell the group the app was removed: " + result.Error.value_or(""));
    } catch (const std::exception& error) {
        Log::Error("Could not tell the group the app was removed", error);
    }
}

void UploadLastSessions(const Core::AgentConfig& config) {
    try {
        auto client = Client(config);
        AppActivity activity(false);
        activity.Load();
        activity.Flush(*client, {});
    } catch (const std::exception& error) {
        Log::Error("Could not upload the last app sessions", error);
    }
}

}  // namespace

int Run() {
    Platform::Sessions::CloseTrayApps();
    Core::AgentConfig config = Core::ConfigStore::Load();
    if (config.Linked()) {
        // The group is told only when monitoring stood on or a report was still waiting; a device
        // whose off report already went through is not told again.
        if (config.MonitoringEnabled || config.PendingReport) TellGroup(config);
        UploadLastSessions(config);
        try {
            DnsState::Restore(config, false);
        } catch (const std::exception& error) {
            // The data goes all the same: nothing could use it after the uninstall.
            Log::Error("Could not restore the DNS settings", error);
        }
    }
    // Runs for unlinked devices too, once every step above has read what it needs from the stored
    // data.
    Core::ConfigStore::DeleteAll();
    return 0;
}

}  // namespace Veridane::Agent::Uninstall
