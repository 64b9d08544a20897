/*
 * Decides whether the agent installs an offered release by itself, and keeps the UpdateState
 * record of each attempt. Decide and Status both start from Ineligible. InstallStarted marks an
 * install, and InstallerExited or, after a service restart, AfterRestart ends it, mostly through
 * Settle. Settle sets the attempted version, the failure count and RetryAfter, which Decide checks
 * next time. Versions compare part by part as numbers, through SplitDots and Part.
 */
#include "core/UpdatePlan.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/HttpUrl.h"
#include "base/UnicodeText.h"
#include "base/Utf8.h"
#include "os/Clock.h"

namespace Veridane::Core {

namespace {

// Splits at every dot and keeps empty pieces: "" gives one empty part and "1." gives "1" and "",
// so every text has at least one part.
std::vector<std::string_view> SplitDots(std::string_view text) {
    std::vector<std::string_view> parts;
    while (true) {
        size_t dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool SameText(const Text& a, const Text& b) { return a && b && *a == *b; }

// Writes the status's 32-bit pattern as 8 upper-case hex digits; -1 gives "FFFFFFFF".
std::string HexStatus(std::int32_t status) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(static_cast<std::uint32_t>(status)));
    return text;
}

}  // namespace

std::string UpdatePlan::LocalMinuteText(Base::DateTimeOffset at) {
    // Shifts the UTC ticks by the local offset at that instant, then splits the result into
    // calendar fields.
    int offset = Os::Clock::LocalOffsetMinutes(at.UtcTicks);
    Base::CivilTime local = Base::ToCivil(at.UtcTicks + offset * Base::DateTimeOffset::TicksPerMinute);
    char text[32];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d", local.Month, local.Day, local.Year, local.Hour,
                  local.Minute);
    return text;
}

int UpdatePlan::CompareVersions(const Text& a, const Text& b) {
    const std::string first = a.value_or(""), second = b.value_or("");
    auto left = SplitDots(first);
    auto right = SplitDots(second);
    // Missing parts count as 0 through Part, so "1.2" equals "1.2.0", and "1.10" is newer than
    // "1.9".
    size_t count = std::max(left.size(), right.size());
    for (size_t i = 0; i < count; ++i) {
        std::int64_t x = Part(left, i), y = Part(right, i);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

std::int64_t UpdatePlan::Part(const std::vector<std::string_view>& parts, size_t index) {
    if (index >= parts.size()) return 0;
    std::string_view part = parts[index];
    size_t pos = 0;
    while (pos < part.size()) {
        size_t next = pos;
        auto c = Base::Utf8::Next(part, next);
        if (!c || !Base::UnicodeText::IsWhiteSpace(*c)) break;
        pos = next;
    }
    // A part like " -3x" reads as -3 and "abc" as 0, because reading stops at the first non-digit.
    bool negative = pos < part.size() && part[pos] == '-';
    if (pos < part.size() && (part[pos] == '-' || part[pos] == '+')) ++pos;
    // 18 digits always fit in 64 bits.
    std::int64_t value = 0;
    // A 19-digit part is read from its first 18 digits only.
    for (int digits = 0; digits < 18 && pos < part.size() && IsAsciiDigit(part[pos]); ++digits, ++pos)
        value = value * 10 + (part[pos] - '0');
    return negative ? -value : value;
}

bool UpdatePlan::IsVersion(const Text& text) {
    if (!text || text->empty() || text->size() > 32) return false;
    auto parts = SplitDots(*text);
    if (parts.size() < 2 || parts.size() > 4) return false;
    return std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
        // Unlike Part, this accepts no sign, space or empty part, so "1..2" and "1.-2" both fail.
        return !part.empty() && part.size() <= 5 && std::all_of(part.begin(), part.end(), IsAsciiDigit);
    });
}

bool UpdatePlan::IsSha256(const Text& text) {
    return text && text->size() == 64 && std::all_of(text->begin(), text->end(), IsHexDigit);
}

bool UpdatePlan::IsDownloadUrl(const Text& url, const Text& baseUrl) {
    if (!url) return false;
    auto address = Base::HttpUrl::Parse(*url);
    if (!address) return false;
    if (address->Secure()) return true;
    // Plain http only from the service itself, which the agent already talks to that way.
    auto base = baseUrl ? Base::HttpUrl::Parse(*baseUrl) : std::nullopt;
    return base && address->SameOrigin(*base);
}

Text UpdatePlan::Ineligible(std::string_view currentVersion, const ReleaseInfo& release, const Text& baseUrl) {
    // Comes first, so a missing release version reads as empty, counts as 0 and is reported as not
    // newer than "1.0".
    if (CompareVersions(release.Version, std::string(currentVersion)) <= 0)
        return "it is not newer than " + std::string(currentVersion);
    if (!release.AutoUpdate) return std::string("automatic updates are paused on the server");
    if (!IsVersion(release.Version)) return std::string("that is not a plain version number");
    if (!IsSha256(release.Sha256)) return std::string("the server gave no SHA-256 for it");
    if (!IsDownloadUrl(release.Url, baseUrl)) return std::string("its download address is not HTTPS");
    return std::nullopt;
}

UpdateDecision UpdatePlan::Decide(std::string_view currentVersion, const ReleaseInfo* release,
                                  const UpdateState& state, const Text& baseUrl, Base::DateTimeOffset now) {
    if (!release) return {};
    if (Text reason = Ineligible(currentVersion, *release, baseUrl)) return {reason, false};
    if (state.Installing) return {"version " + *state.Installing + " is still installing", false};
    // A version the record already names as attempted stays blocked until another is offered. Busy
    // exits leave Attempted unchanged, so only the delay holds them back.
    if (SameText(state.Attempted, release->Version))
        return {std::string("it was tried once already and did not install"), false};
    if (state.RetryAfter && now < *state.RetryAfter)
        return {"waiting until " + LocalMinuteText(*state.RetryAfter) + " after a failed attempt", false};
    return {std::nullopt, true};
}

Base::Ticks UpdatePlan::Backoff(std::int32_t failures) {
    // Failures 1, 2 and 3 give 30, 60 and 120 minutes; 7 gives 1920, cut to 1440; zero or negative
    // counts give 30. The clamp keeps the shift at most 16.
    std::int64_t k = std::clamp<std::int64_t>(static_cast<std::int64_t>(failures) - 1, 0, 16);
    std::int64_t minutes = std::min<std::int64_t>(1440, 30LL << k);
    return std::chrono::minutes(minutes);
}

void UpdatePlan::InstallStarted(UpdateState& state, std::string_view version, std::string_view fromVersion,
                                Base::DateTimeOffset now) {
    state.Installing = std::string(version);
    state.InstallingFrom = std::string(fromVersion);
    state.InstallStartedAt = now;
    state.InstallerPid.reset();
}

void UpdatePlan::Settle(UpdateState& state, const Text& attemptedVersion, bool failed, Base::DateTimeOffset now) {
    // Attempted is overwritten only when a version is given, so a Busy settle keeps the earlier
    // one.
    if (attemptedVersion) state.Attempted = attemptedVersion;
    state.Installing.reset();
    state.InstallingFrom.reset();
    state.InstallStartedAt.reset();
    state.InstallerPid.reset();
    if (failed) {
        // A count read from a damaged file must not overflow.
        if (state.Failures < std::numeric_limits<std::int32_t>::max()) ++state.Failures;
        // The delay uses the count after the increment, so the first failure waits 30 minutes.
        state.RetryAfter = now + Backoff(state.Failures);
    } else {
        state.Failures = 0;
        state.RetryAfter.reset();
    }
}

void UpdatePlan::ReadBack(UpdateState& state) {
    // The version becomes part of file names and log lines, and is compared as a number.
    if (state.Installing && !IsVersion(state.Installing)) state.Installing.reset();
    state.Failures = std::max(state.Failures, 0);
}

UpdateOutcome UpdatePlan::InstallerExited(UpdateState& state, int exitCode, Base::DateTimeOffset now) {
    switch (exitCode) {
        // Another installation is in progress: this counts as a failure with backoff, but does not
        // mark the version attempted, so it is tried again after the delay.
        case ExitBusy:
            Settle(state, std::nullopt, true, now);
            return UpdateOutcome::Busy;
        case ExitRestartInitiated:
        // Installing stays set so AfterRestart settles it later, while Attempted already names the
        // version.
        case ExitRestartRequired:
            state.Attempted = state.Installing;
            state.InstallerPid.reset();
            return UpdateOutcome::RestartPending;
        // Any other code fails the attempt and marks its version attempted, so Decide refuses that
        // version afterwards.
        default: {
            Text version = state.Installing;
            Settle(state, version, true, now);
            return UpdateOutcome::Failed;
        }
    }
}

RestartSettling UpdatePlan::AfterRestart(UpdateState& state, std::string_view currentVersion, bool installerRuns,
                                         Base::DateTimeOffset now) {
    // Nothing was recorded as installing, so WasUnderWay is false and the state is untouched.
    if (!state.Installing) return {false, UpdateOutcome::StillInstalling};
    Text version = state.Installing;
    // Reaching or passing the target version counts as success, which clears the failures and
    // RetryAfter.
    if (CompareVersions(std::string(currentVersion), version) >= 0) {
        Settle(state, version, false, now);
        return {true, UpdateOutcome::Installed};
    }
    // A running installer within six hours of the recorded start leaves the state as it is;
    // without a start time it counts as failed.
    if (installerRuns && state.InstallStartedAt && now - *state.InstallStartedAt < UnderWayFor)
        return {true, UpdateOutcome::StillInstalling};
    Settle(state, version, true, now);
    return {true, UpdateOutcome::Failed};
}

Text UpdatePlan::SignatureProblem(const CodeSignature& own, const CodeSignature& package) {
    // An unsigned build has only the SHA-256 to go by.
    if (!own.Signed) return std::nullopt;
    // When its own signature is broken or has no subject, there is nothing to compare against, so
    // every package is refused.
    if (!own.Valid || !own.Subject || own.Subject->empty())
        return "this app's own signature does not verify (0x" + HexStatus(own.Status) + ")";
    if (!package.Signed) return std::string("the update is not signed");
    if (!package.Valid) return "the update's signature does not verify (0x" + HexStatus(package.Status) + ")";
    if (package.Subject && Base::UnicodeText::EqualsIgnoreCase(*package.Subject, *own.Subject)) return std::nullopt;
    return "the update is signed by \"" + package.Subject.value_or("") + "\", not \"" + *own.Subject + "\"";
}

std::string UpdatePlan::MsiexecArguments(std::string_view packagePath, std::string_view logPath,
                                         const Text& baseUrl) {
    // The msiexec switches: /i installs the package, /qn shows no interface, /norestart leaves
    // rebooting out, and /l*v writes a verbose log.
    std::string arguments = "/i \"" + std::string(packagePath) + "\" /qn /norestart /l*v \"" + std::string(logPath) + "\"";
    // The URL becomes part of a command line: nothing that could end the quoted value or
    // start another argument passes.
    bool safe = baseUrl && !baseUrl->empty() && Base::HttpUrl::Parse(*baseUrl) &&
                std::none_of(baseUrl->begin(), baseUrl->end(),
                             [](char c) { return static_cast<unsigned char>(c) <= 32 || c == '"'; });
    if (safe) arguments += " BASEURL=\"" + *baseUrl + "\"";
    return arguments;
}

Text UpdatePlan::Status(std::string_view currentVersion, const ReleaseInfo* release, const UpdateState& state,
                        const Text& baseUrl) {
    // Any ineligible release gives none, even when the record names it as installing or attempted.
    if (!release || Ineligible(currentVersion, *release, baseUrl)) return std::nullopt;
    if (SameText(state.Installing, release->Version)) return std::string("installing");
    if (SameText(state.Attempted, release->Version)) return std::string("failed");
    return std::string("automatic");
}

}  // namespace Veridane::Core
