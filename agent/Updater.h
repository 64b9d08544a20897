#pragma once
// Automatic updates of the program. This build settles nothing and installs nothing yet: the
// agent offers every release through these calls, which later gain their work.
#include <mutex>
#include <stop_token>
#include <string>

#include "core/AgentRecords.h"

namespace Veridane::Agent {

class Updater {
public:
    explicit Updater(bool dryRun) : dryRun_(dryRun) {}

    void Start(std::stop_token token);
    void Offer(const std::optional<Core::ReleaseInfo>& release, const std::string& baseUrl, const Core::Text& pinnedIp,
               const Core::Text& installerBaseUrl, std::stop_token token);
    // "installing", "failed", "automatic" or none.
    Core::Text Status(const std::optional<Core::ReleaseInfo>& release, const std::string& baseUrl);
    bool JustUpdated() const { return justUpdated_; }

private:
    [[maybe_unused]] const bool dryRun_;
    bool justUpdated_ = false;
    std::mutex lock_;
};

}  // namespace Veridane::Agent
