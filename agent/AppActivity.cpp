#include "agent/AppActivity.h"

#include "core/ConfigStore.h"
#include "core/Log.h"

namespace Veridane::Agent {

void AppActivity::Load() {
    auto loaded = Core::ConfigStore::LoadAppActivity();
    std::lock_guard lock(lock_);
    state_ = std::move(loaded);
}

Core::IpcResponse AppActivity::Report(const Core::IpcRequest&, std::uint32_t, const Core::AgentConfig&) {
    Core::IpcResponse reply;
    reply.Ok = true;
    reply.Apps = Core::AppWatchPolicy{};
    return reply;
}

void AppActivity::Sync(Core::ApiClient&, const Core::AgentConfig&, std::stop_token) {}

void AppActivity::Clear() {
    std::lock_guard lock(lock_);
    state_ = Core::AppActivityState{};
    Save();
}

void AppActivity::Save() {
    try {
        Core::ConfigStore::SaveAppActivity(state_);
    } catch (const std::exception& e) {
        Core::Log::Error("Could not save app-activity.json", e);
    }
}

}  // namespace Veridane::Agent
