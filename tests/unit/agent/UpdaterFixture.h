#pragma once
// The updater on the simulated platform: releases served by the stand-in, msiexec a simulated
// process the test ends with the exit code it wants, signatures programmed per path.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "agent/Updater.h"
#include "os/Crypto.h"
#include "platform/Authenticode.h"
#include "platform/simulated/SimulatedProcesses.h"
#include "platform/simulated/SimulatedTrust.h"
#include "tests/unit/agent/AgentFixture.h"

namespace Veridane::Agent::Testing {

inline constexpr std::size_t PackageSize = 300'000;
inline constexpr const char* NewVersion = "1.2.0";
inline constexpr const char* OwnPath = "/opt/veridane/Veridane.exe";

// The stand-in's "/download/<n>" body.
inline std::string PatternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    return bytes;
}

inline const std::string& PackageHash() {
    static const std::string hash = Os::Crypto::Hex(Os::Crypto::Sha256(PatternBytes(PackageSize)));
    return hash;
}

class UpdaterTest : public AgentTest {
protected:
    // This program's own signature for the whole test program: it is read once per process.
    explicit UpdaterTest(const Core::CodeSignature& own = Unsigned()) {
        Sim::SimulatedProcesses::Reset();
        Sim::SimulatedTrust::Reset();
        Sim::SimulatedTrust::SetSignature(OwnPath, own);
    }
    ~UpdaterTest() override {
        stop_.request_stop();
        updater_.reset();
    }

    static Core::CodeSignature Unsigned() {
        return Platform::Authenticode::FromResult(Platform::Authenticode::NoSignature, std::nullopt);
    }
    static Core::CodeSignature SignedBy(const std::string& subject) { return {true, true, subject, 0}; }

    Updater& MakeUpdater(bool dryRun = false) {
        updater_ = std::make_unique<Updater>(dryRun);
        return *updater_;
    }

    static std::string BaseUrl() { return StandIn::Get().HttpsUrl(""); }

    static Core::ReleaseInfo Release(const std::string& version = NewVersion) {
        Core::ReleaseInfo release;
        release.Version = version;
        release.Url = StandIn::Get().HttpsUrl("/download/" + std::to_string(PackageSize));
        release.Sha256 = PackageHash();
        return release;
    }

    void Offer(const std::optional<Core::ReleaseInfo>& release, const Core::Text& installerBaseUrl = std::nullopt) {
        updater_->Offer(release, BaseUrl(), std::nullopt, installerBaseUrl, stop_.get_token());
    }

    // Waits for a log line that holds the text; true once it is there.
    bool WaitForLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!Logged(text)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Offers the release until the log holds the text: the install task that just logged its
    // failure may not have ended yet, and Offer starts nothing while it runs.
    bool OfferUntilLogged(const Core::ReleaseInfo& release, const std::string& text) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!Logged(text)) {
            if (std::chrono::steady_clock::now() > end) return false;
            Offer(release);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::size_t Occurrences(const std::string& text) const {
        std::string log = LogText();
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }

    std::string Package(const std::string& version = NewVersion) const {
        return dataDir_ / ("updates/Veridane-" + version + ".msi");
    }
    std::string InstallerLog(const std::string& version = NewVersion) const {
        return dataDir_ / ("logs/update-" + version + ".log");
    }
    std::string Arguments(const std::string& version = NewVersion) const {
        return "/i \"" + Package(version) + "\" /qn /norestart /l*v \"" + InstallerLog(version) + "\"";
    }

    // Offers the release with a download the stand-in holds, until Release("download"); true once
    // it is held.
    bool OfferHeldDownload() {
        StandIn::Get().Script(R"({"path": "/held.msi", "answers": [{"hold": "download", "pattern": 300000}]})");
        Core::ReleaseInfo release = Release();
        release.Url = StandIn::Get().HttpsUrl("/held.msi");
        Offer(release);
        return StandIn::Get().WaitHeld("download");
    }

    // Offers the release, waits until the simulated msiexec runs, and gives its process id.
    std::uint32_t InstallUntilMsiexecRuns(const Core::ReleaseInfo& release) {
        Offer(release);
        EXPECT_TRUE(WaitForLog("Installing version " + *release.Version + " (msiexec log: ")) << LogText();
        auto starts = Sim::SimulatedProcesses::Starts();
        return starts.empty() ? 0 : starts.back().Id;
    }

    std::unique_ptr<Updater> updater_;
};

}  // namespace Veridane::Agent::Testing
