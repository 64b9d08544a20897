#include "agent/Updater.h"

namespace Veridane::Agent {

void Updater::Start(std::stop_token) {}

void Updater::Offer(const std::optional<Core::ReleaseInfo>&, const std::string&, const Core::Text&,
                    const Core::Text&, std::stop_token) {}

Core::Text Updater::Status(const std::optional<Core::ReleaseInfo>&, const std::string&) {
    std::lock_guard lock(lock_);
    return std::nullopt;
}

}  // namespace Veridane::Agent
