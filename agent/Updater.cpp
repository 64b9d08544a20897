/*
 * Updater installs releases the server offers and settles their outcome across restarts. Offer,
 * called after each heartbeat, asks UpdatePlan whether to go and runs Install on its own task.
 * Install fetches the package to a .partial file, checks its SHA-256, moves it into place and
 * compares its signature with this program's own. Launch then records the install in the update
 * state, starts msiexec and saves its process id, and Follow watches it on a second task. At
 * startup, Start reads the saved state and finds a running installer again. state_, offered_ and
 * both task futures are shared under lock_.
 */
#include "agent/Updater.h"

#include <chrono>

#include "base/Sync.h"
#include "base/Utf8.h"
#include "base/Version.h"
#include "core/ConfigStore.h"
#include "core/Log.h"
#include "core/api/ApiClient.h"
#include "os/Clock.h"
#include "os/Crypto.h"
#include "os/Files.h"
#include "os/SystemInfo.h"
#include "platform/Authenticode.h"

namespace Veridane::Agent {

namespace Log = Core::Log;
namespace Files = Os::Files;
using Base::ProgramVersion;
using Core::UpdateOutcome;
using Core::UpdatePlan;

namespace {

// Matches names such as "Update-1.2.LOG" without regard to ASCII case; the shortest match,
// "update-.log", is the 7 prefix characters plus the 4 suffix characters.
bool IsInstallerLog(std::string_view name) {
    constexpr std::string_view prefix = "update-", suffix = ".log";
    return name.size() >= prefix.size() + suffix.size() &&
           Base::Utf8::EqualsIgnoreCaseAscii(name.substr(0, prefix.size()), prefix) &&
           Base::Utf8::EqualsIgnoreCaseAscii(name.substr(name.size() - suffix.size()), suffix);
}

Base::DateTimeOffset Now() { return Os::Clock::UtcNow(); }

}  // namespace

// Each future is moved out under the lock and waited on outside it, because the tasks take lock_
// themselves. Install is waited on first, since it may start the watch that is taken next.
Updater::~Updater() {
    std::future<void> install, watch;
    {
        std::lock_guard lock(lock_);
        install = std::move(install_);
    }
    if (install.valid()) install.wait();
    {
        std::lock_guard lock(lock_);
        watch = std::move(watch_);
    }
    if (watch.valid()) watch.wait();
}

std::string Updater::UpdatesFolder() { return Files::Join(Core::ConfigStore::Directory(), "updates"); }

std::string Updater::PackagePath(std::string_view version) {
    return Files::Join(UpdatesFolder(), "Veridane-" + std::string(version) + ".msi");
}

std::string Updater::InstallLog(std::string_view version) {
    return Files::Join(Files::Join(Core::ConfigStore::Directory(), "logs"), "update-" + std::string(version) + ".log");
}

// Computed once, on first use; when the image path is unknown, an empty path is checked.
const Core::CodeSignature& Updater::OwnSignature() {
    static const Core::CodeSignature own =
        Platform::Authenticode::Check(Platform::Processes::CurrentImagePath().value_or(""));
    return own;
}

void Updater::Start(std::stop_token token) {
    if (dryRun_) return;
    std::unique_lock lock(lock_);
    state_ = Core::ConfigStore::LoadUpdateState();
    // Nothing is left to settle unless an earlier run recorded an install.
    if (!state_.Installing) return;
    const std::string version = *state_.Installing;
    const Core::Text from = state_.InstallingFrom;
    std::optional<Platform::Process> process = FindInstaller(state_.InstallerPid, state_.InstallStartedAt);
    // The outcome comes from the saved state, the version now running and whether the recorded
    // installer still runs; the settled state is saved before the lock is released.
    Core::RestartSettling settled = UpdatePlan::AfterRestart(state_, ProgramVersion, process.has_value(), Now());
    Save();
    lock.unlock();

    switch (settled.Outcome) {
        case UpdateOutcome::StillInstalling:
            Log::Write("info", "msiexec is still working on version " + version);
            // The install is still running, so it is watched again; the package stays for it.
            if (process) Follow(std::move(*process), version, token);
            return;
        case UpdateOutcome::Installed:
            justUpdated_ = true;
            Log::Write("info", "Updated automatically from " + from.value_or("the previous version") + " to " +
                                   std::string(ProgramVersion));
            Clean();
            return;
        default:
            Log::Warn("The automatic update to " + version + " did not finish, so " + std::string(ProgramVersion) +
                      " is still installed. msiexec's log: " + InstallLog(version) +
                      ". This version is not tried again automatically; download it from the device page instead.");
            Clean();
            return;
    }
}

// A process id can be reused, so the process must also be named msiexec and have been created
// within SameStart of the recorded start, on either side.
std::optional<Platform::Process> Updater::FindInstaller(std::optional<std::int32_t> processId,
                                                        std::optional<Base::DateTimeOffset> startedAt) {
    if (!processId || !startedAt) return std::nullopt;
    std::optional<Platform::Process> process = Platform::Processes::Open(static_cast<std::uint32_t>(*processId));
    if (!process || !Base::Utf8::EqualsIgnoreCaseAscii(process->Name(), "msiexec")) return std::nullopt;
    std::optional<std::uint64_t> created = process->CreationTime();
    if (!created) return std::nullopt;
    // The creation time is shifted by FileTimeEpochTicks onto the DateTimeOffset tick scale before
    // the two times are compared.
    auto start = Base::DateTimeOffset::FromUtcTicks(static_cast<std::int64_t>(*created) +
                                                    Base::DateTimeOffset::FileTimeEpochTicks);
    Base::Ticks apart = start > *startedAt ? start - *startedAt : *startedAt - start;
    if (apart >= SameStart) return std::nullopt;
    return process;
}

void Updater::Offer(const std::optional<Core::ReleaseInfo>& release, const std::string& baseUrl,
                    const Core::Text& pinnedIp, const Core::Text& installerBaseUrl, std::stop_token token) {
    std::lock_guard lock(lock_);
    // Recorded even while an install runs, so that Launch checks against the latest offer,
    // including none.
    offered_ = release;
    // While an install task is still running, no new decision is made.
    if (install_.valid() && install_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    Core::UpdateDecision decision =
        UpdatePlan::Decide(ProgramVersion, release ? &*release : nullptr, state_, baseUrl, Now());
    if (decision.Go) {
        // Cleared so that a later refusal is logged again even when its reason repeats. The lambda
        // captures copies, because the caller's arguments may not outlive the task.
        lastReason_.reset();
        // The task is not tied to the token; Install observes it.
        install_ = std::async(std::launch::async, [this, r = *release, baseUrl, pinnedIp, installerBaseUrl, token] {
            Install(r, baseUrl, pinnedIp, installerBaseUrl, token);
        });
        return;
    }
    Core::Text text;
    if (decision.Reason) text = release->Version.value_or("") + ": " + *decision.Reason;
    // Each distinct "version: reason" text is logged once; a decision with no reason resets it, so
    // a reason that comes back is logged again.
    if (text && text != lastReason_)
        Log::Write("info",
                   "Not installing version " + release->Version.value_or("") + " automatically: " + *decision.Reason);
    lastReason_ = text;
}

Core::Text Updater::Status(const std::optional<Core::ReleaseInfo>& release, const std::string& baseUrl) {
    std::lock_guard lock(lock_);
    return UpdatePlan::Status(ProgramVersion, release ? &*release : nullptr, state_, baseUrl);
}

void Updater::Install(const Core::ReleaseInfo& release, const std::string& baseUrl, const Core::Text& pinnedIp,
                      const Core::Text& installerBaseUrl, std::stop_token token) {
    const std::string version = release.Version.value_or("");
    std::optional<std::string> package;
    // The package path is set inside the try, so a throw before it leaves nothing to discard.
    // Cancelled is listed before std::exception, so a stop takes that branch rather than the
    // failure one.
    try {
        package = PackagePath(version);
        // A returned text is a failure that is recorded with a retry time; an exception from
        // Launch takes the same path below.
        if (std::optional<std::string> failure = Fetch(release, baseUrl, pinnedIp, *package, token)) {
            Discard(*package);
            Failed(*failure);
            return;
        }
        Launch(version, *package, installerBaseUrl, token);
    } catch (const Base::Cancelled&) {
        // The agent stops: nothing is recorded, and no part of the download is left behind.
        if (package) Discard(*package);
    } catch (const std::exception& e) {
        if (package) Discard(*package);
        Failed("Could not install version " + version + ": " + e.what());
    }
}

// Returns the reason the package cannot be used, or none when it is in place with a matching hash
// and an acceptable signature.
std::optional<std::string> Updater::Fetch(const Core::ReleaseInfo& release, const std::string& baseUrl,
                                          const Core::Text& pinnedIp, const std::string& package,
                                          std::stop_token token) {
    const std::string version = release.Version.value_or("");
    const std::string partial = package + ".partial";
    if (dryRun_) Files::CreateDirectories(UpdatesFolder());
    else Core::ConfigStore::SecureUpdates();
    // Emptied first, so leftovers from an earlier attempt cannot be mistaken for this download.
    Clean();
    Log::Write("info", "Downloading version " + version + " to install it automatically");

    std::optional<std::string> failure;
    {
        // The download goes with no token and no timeout, only through the pinned address; the
        // client is closed before the file is hashed.
        Api::ApiClient client(baseUrl, std::nullopt, pinnedIp, std::nullopt);
        failure = client.Download(release.Url.value_or(""), partial, DownloadLimit, token);
    }
    if (failure) return "Could not download version " + version + ": " + *failure;

    const std::string expected = release.Sha256.value_or("");
    const std::string hash = Sha256(partial);
    // Compared without regard to hex case.
    if (!Base::Utf8::EqualsIgnoreCaseAscii(hash, expected))
        return "The download of version " + version + " has SHA-256 " + hash + ", not the " + expected +
               " the server gave, so it was deleted";
    // Only a file whose hash matched ever reaches the package path.
    Files::Replace(partial, package);

    const Core::CodeSignature& own = OwnSignature();
    Core::CodeSignature signature = Platform::Authenticode::Check(package);
    // SignatureProblem compares the package's signature with this program's own; any text it
    // returns refuses the install.
    if (Core::Text problem = UpdatePlan::SignatureProblem(own, signature))
        return "Not installing version " + version + ": " + *problem;
    if (own.Signed) {
        Log::Write("info", "Version " + version + " matches its SHA-256 and is signed by " +
                               signature.Subject.value_or("") + ", like this app");
    } else {
        std::string line =
            "Version " + version + " matches its SHA-256. This build is not code-signed, so that is the check";
        if (signature.Valid) line += " (the update is signed by " + signature.Subject.value_or("") + ")";
        Log::Write("info", line);
    }
    return std::nullopt;
}

void Updater::Launch(const std::string& version, const std::string& package, const Core::Text& installerBaseUrl,
                     std::stop_token token) {
    if (token.stop_requested()) return;
    {
        std::lock_guard lock(lock_);
        // The server may have withdrawn the release, or turned off automatic updates, during the
        // download; the offer must still name this exact version.
        if (!offered_ || !offered_->AutoUpdate || offered_->Version != version) {
            Log::Write("info", "Version " + version +
                                   " is no longer offered for automatic installs, so it was not installed");
            return;
        }
    }
    const std::string log = InstallLog(version);
    // msiexec is run from the system directory, never found through the search path.
    const std::string installer = Os::SystemInfo::SystemDirectory() + "\\msiexec.exe";
    const std::string arguments = UpdatePlan::MsiexecArguments(package, log, installerBaseUrl);
    if (dryRun_) {
        std::lock_guard lock(lock_);
        // In memory only, so that this run does not try the same version again.
        state_.Attempted = version;
        Log::Write("info", "Dry run: would run " + installer + " " + arguments);
        return;
    }

    const std::string logs = Files::Parent(log);
    // msiexec writes its log into a real folder, never through a link in the folder's place.
    if (Files::KindOf(logs) == Files::ItemKind::Link) Files::RemoveLink(logs);
    Files::CreateDirectories(logs);
    // Older installer logs are removed, so the folder keeps only this attempt's log.
    for (const std::string& name : Files::FileNames(logs))
        if (IsInstallerLog(name)) Delete(Files::Join(logs, name));

    {
        std::lock_guard lock(lock_);
        // The start is saved before msiexec runs, so a Start after a restart that msiexec causes
        // still finds the install.
        UpdatePlan::InstallStarted(state_, version, ProgramVersion, Now());
        Save();
    }
    std::optional<Platform::Process> process;
    try {
        process.emplace(Platform::Processes::StartSystemProgram("msiexec.exe", arguments));
    } catch (const std::exception& e) {
        // Nothing runs, so the package is deleted and the failure gets a retry time.
        Delete(package);
        Failed("Could not start msiexec for version " + version + ": " + e.what());
        return;
    }
    {
        std::lock_guard lock(lock_);
        // Saved so that FindInstaller can match the process after a restart.
        state_.InstallerPid = static_cast<std::int32_t>(process->Id());
        Save();
    }
    Log::Write("info", "Installing version " + version + " (msiexec log: " + log +
                           "). The service stops now and starts again as the new version.");
    Follow(std::move(*process), version, token);
}

void Updater::Follow(Platform::Process process, const std::string& version, std::stop_token token) {
    // Declared before the lock, so it is destroyed after the lock is released. The future from
    // std::async blocks in its destructor, and a Watch still running needs lock_.
    std::future<void> previous;
    std::lock_guard lock(lock_);
    // A previous watch has recorded its outcome already, or no install could have started.
    previous = std::move(watch_);
    watch_ = std::async(std::launch::async, [this, p = std::move(process), version, token]() mutable {
        Watch(std::move(p), version, token);
    });
}

void Updater::Watch(Platform::Process process, const std::string& version, std::stop_token token) {
    // A stop leaves "update.json" as it is: the next Start settles the install.
    if (!process.Wait(Base::Deadline(token))) return;
    std::optional<std::uint32_t> code = process.ExitCode();
    // An exit code that cannot be read counts as -1, a failure.
    int exitCode = code ? static_cast<std::int32_t>(*code) : -1;

    std::unique_lock lock(lock_);
    UpdateOutcome outcome = UpdatePlan::InstallerExited(state_, exitCode, Now());
    Save();
    // The package is kept and nothing more is logged as failed: Windows finishes the install at
    // restart.
    if (outcome == UpdateOutcome::RestartPending) {
        lock.unlock();
        Log::Write("info", "Version " + version + " is installed and takes over when Windows restarts");
        return;
    }
    const bool busy = outcome == UpdateOutcome::Busy;
    // The retry time is read while the lock is still held, because state_ is shared.
    const std::string retry = busy ? UpdatePlan::LocalMinuteText(*state_.RetryAfter) : "";
    lock.unlock();

    // A later attempt downloads afresh, and a failed version is not tried again: the package
    // is of no more use. The installer's log stays for whoever looks into the failure.
    Delete(PackagePath(version));
    if (busy) {
        Log::Warn("Another installation was running, so version " + version + " was not installed. " +
                  "Trying again after " + retry + ".");
    } else {
        Log::Warn("Installing version " + version + " failed (msiexec exit code " + std::to_string(exitCode) +
                  "), so " + std::string(ProgramVersion) + " is still installed. See " + InstallLog(version) +
                  ". This version is not tried again automatically.");
    }
}

// Settle records the failure and a retry time, which the message below reports.
void Updater::Failed(const std::string& text) {
    std::lock_guard lock(lock_);
    UpdatePlan::Settle(state_, std::nullopt, true, Now());
    Save();
    // A reason in the system's own words may end its sentence already.
    const char* stop = text.ends_with('.') ? " " : ". ";
    Log::Warn(text + stop + "Trying again after " + UpdatePlan::LocalMinuteText(*state_.RetryAfter) + ".");
}

// Errors are logged, not thrown, so a failed write never stops an install or its watch.
void Updater::Save() {
    if (dryRun_) return;
    try {
        Core::ConfigStore::SaveUpdateState(state_);
    } catch (const std::exception& e) {
        Log::Warn(std::string("Could not save update.json: ") + e.what());
    }
}

// Only file errors are caught here; Delete itself logs rather than throws.
void Updater::Clean() {
    const std::string folder = UpdatesFolder();
    try {
        // Only a folder of the service's own is emptied, never what a link in its place leads to.
        if (Core::ConfigStore::HeldBack() || Files::KindOf(folder) != Files::ItemKind::Folder) return;
        for (const std::string& name : Files::FileNames(folder)) Delete(Files::Join(folder, name));
    } catch (const Os::FileError& e) {
        Log::Warn("Could not delete the files in " + folder + ": " + e.what());
    }
}

// A failure may come before or after the .partial file is renamed, so both names are removed.
void Updater::Discard(const std::string& package) {
    Delete(package + ".partial");
    Delete(package);
}

// Failures are logged and otherwise ignored, so cleanup never ends the caller's work.
void Updater::Delete(const std::string& path) {
    if (std::optional<std::string> reason = Files::Remove(path)) Log::Warn("Could not delete " + path + ": " + *reason);
}

// The hex digest of the file, compared with the server's value in Fetch.
std::string Updater::Sha256(const std::string& path) {
    return Os::Crypto::Hex(Os::Crypto::Sha256File(path));
}

}  // namespace Veridane::Agent
