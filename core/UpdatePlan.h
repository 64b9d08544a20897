#pragma once
// The rules by which the agent installs an offered release by itself: version order,
// eligibility, the decision to go, the retry delay, the bookkeeping of an install, the package's
// signature, the installer's command line and the one-word status. All pure: the time is an
// argument and only the given records change.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/AgentRecords.h"

namespace Veridane::Core {

// What checking a file's code signature found.
struct CodeSignature {
    bool Signed = false;   // the file carries a signature
    bool Valid = false;    // and it verifies
    Text Subject;          // the signer's name
    std::int32_t Status = 0;  // the platform's verification result

    friend bool operator==(const CodeSignature&, const CodeSignature&) = default;
};

enum class UpdateOutcome : std::int32_t {
    StillInstalling = 0,
    Installed = 1,
    Failed = 2,
    Busy = 3,
    RestartPending = 4,
};

struct UpdateDecision {
    Text Reason;  // why not, when there is a reason to tell
    bool Go = false;
};

struct RestartSettling {
    bool WasUnderWay = false;  // an install had been recorded
    UpdateOutcome Outcome = UpdateOutcome::StillInstalling;
};

class UpdatePlan {
public:
    static constexpr Base::Ticks UnderWayFor = std::chrono::hours(6);
    static constexpr int ExitBusy = 1618;
    static constexpr int ExitRestartInitiated = 1641;
    static constexpr int ExitRestartRequired = 3010;

    // -1, 0 or 1 by the numeric value of each dot-separated part; none counts as empty text.
    static int CompareVersions(const Text& a, const Text& b);
    // The value of one part: leading white space and one sign skipped, at most 18 digits read;
    // 0 beyond the last part or for a part without digits.
    static std::int64_t Part(const std::vector<std::string_view>& parts, size_t index);
    // 2 to 4 dot-separated runs of 1 to 5 ASCII digits, 32 characters at most.
    static bool IsVersion(const Text& text);
    // 64 hexadecimal digits in either case.
    static bool IsSha256(const Text& text);
    // https anywhere; http only from the service's own scheme, host and port.
    static bool IsDownloadUrl(const Text& url, const Text& baseUrl);

    // Why the release may not be installed automatically; none when it may.
    [[nodiscard]] static Text Ineligible(std::string_view currentVersion, const ReleaseInfo& release, const Text& baseUrl);
    [[nodiscard]] static UpdateDecision Decide(std::string_view currentVersion, const ReleaseInfo* release, const UpdateState& state,
                                 const Text& baseUrl, Base::DateTimeOffset now);
    // 30 minutes doubled for each further failure, at most 24 hours.
    static Base::Ticks Backoff(std::int32_t failures);

    static void InstallStarted(UpdateState& state, std::string_view version, std::string_view fromVersion,
                               Base::DateTimeOffset now);
    [[nodiscard]] static UpdateOutcome InstallerExited(UpdateState& state, int exitCode, Base::DateTimeOffset now);
    // Settles an install that was under way when the service stopped.
    [[nodiscard]] static RestartSettling AfterRestart(UpdateState& state, std::string_view currentVersion, bool installerRuns,
                                        Base::DateTimeOffset now);
    // Ends an attempt: records the attempted version when given, and counts or clears failures.
    static void Settle(UpdateState& state, const Text& attemptedVersion, bool failed, Base::DateTimeOffset now);
    // What a stored state read back may mean: an `Installing` that is no plain version names no
    // install, and a negative failure count is none.
    static void ReadBack(UpdateState& state);

    // Why the package's signature is not acceptable next to this program's own; none when it is.
    [[nodiscard]] static Text SignatureProblem(const CodeSignature& own, const CodeSignature& package);
    static std::string MsiexecArguments(std::string_view packagePath, std::string_view logPath, const Text& baseUrl);
    // "03/07/2026 14:05": month, day, year and the 24-hour minute in the machine's local time.
    static std::string LocalMinuteText(Base::DateTimeOffset at);
    // "installing", "failed", "automatic", or none when there is nothing to install automatically.
    static Text Status(std::string_view currentVersion, const ReleaseInfo* release, const UpdateState& state,
                       const Text& baseUrl);
};

}  // namespace Veridane::Core
