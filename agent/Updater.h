#pragma once
// Installs the release the policy offers, without the user: downloads the package into the
// data directory's "updates", checks its SHA-256 and its signature against this program's own,
// runs msiexec on it and keeps the outcome in "update.json". A successful install replaces
// the running service; the new version's Start confirms it.
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/AgentRecords.h"
#include "core/UpdatePlan.h"
#include "platform/Processes.h"

namespace Veridane::Agent {

class Updater {
public:
    // A package larger than this is no installer.
    static constexpr std::int64_t DownloadLimit = 209'715'200;
    // A process started this close to the recorded start is the installer that was started.
    static constexpr Base::Ticks SameStart = std::chrono::minutes(5);

    explicit Updater(bool dryRun) : dryRun_(dryRun) {}
    // Waits for its tasks, which end once the agent's stop token has fired.
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Settles an install that was under way when the service started.
    void Start(std::stop_token token);
    // Starts an install when the rules allow it; a refusal is logged once per version and reason.
    void Offer(const std::optional<Core::ReleaseInfo>& release, const std::string& baseUrl, const Core::Text& pinnedIp,
               const Core::Text& installerBaseUrl, std::stop_token token);
    // "installing", "failed", "automatic" or none.
    Core::Text Status(const std::optional<Core::ReleaseInfo>& release, const std::string& baseUrl);
    // This process is the version an automatic update just installed.
    bool JustUpdated() const { return justUpdated_; }

    // The steps of an install, each run by the one before it. A failed install leaves no
    // package or partial download behind; the installer's log stays.
    void Install(const Core::ReleaseInfo& release, const std::string& baseUrl, const Core::Text& pinnedIp,
                 const Core::Text& installerBaseUrl, std::stop_token token);
    void Launch(const std::string& version, const std::string& package, const Core::Text& installerBaseUrl,
                std::stop_token token);
    void Watch(Platform::Process process, const std::string& version, std::stop_token token);
    [[nodiscard]] static std::optional<Platform::Process> FindInstaller(std::optional<std::int32_t> processId,
                                                                        std::optional<Base::DateTimeOffset> startedAt);
    // Counts a failed attempt and says when the version is tried again.
    void Failed(const std::string& text);
    void Clean();
    void Delete(const std::string& path);
    // Lower-case hexadecimal.
    [[nodiscard]] static std::string Sha256(const std::string& path);

    [[nodiscard]] static std::string UpdatesFolder();
    [[nodiscard]] static std::string PackagePath(std::string_view version);
    [[nodiscard]] static std::string InstallLog(std::string_view version);
    // This program's own signature, checked once per process.
    [[nodiscard]] static const Core::CodeSignature& OwnSignature();

private:
    // With the lock held.
    void Save();
    // Downloads and verifies the package; the failure's text when it is not to be installed.
    [[nodiscard]] std::optional<std::string> Fetch(const Core::ReleaseInfo& release, const std::string& baseUrl,
                                                   const Core::Text& pinnedIp, const std::string& package,
                                                   std::stop_token token);
    // Deletes the package and its partial download.
    void Discard(const std::string& package);
    // Starts Watch on a task of its own.
    void Follow(Platform::Process process, const std::string& version, std::stop_token token);

    const bool dryRun_;
    bool justUpdated_ = false;
    std::mutex lock_;
    Core::UpdateState state_;
    std::optional<Core::ReleaseInfo> offered_;
    std::future<void> install_;
    std::future<void> watch_;
    Core::Text lastReason_;
};

}  // namespace Veridane::Agent
