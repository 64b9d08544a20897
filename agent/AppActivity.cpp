#include "agent/AppActivity.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/JsonWriter.h"
#include "base/UnicodeText.h"
#include "base/Utf8.h"
#include "core/AppSpool.h"
#include "core/ConfigStore.h"
#include "core/Log.h"
#include "os/Files.h"
#include "platform/Pipe.h"
#include "platform/Processes.h"
#include "platform/Sessions.h"

namespace Veridane::Agent {

namespace Log = Core::Log;
using Core::AppSpool;
using Base::DateTimeOffset;

namespace {

// "1 app session", "2 app sessions".
std::string Counted(std::size_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// The identifiers a list holds; a null entry (only a hand-edited file has one) is none.
std::vector<std::string> Present(const Core::List<std::string>& list) {
    std::vector<std::string> present;
    if (!list) return present;
    for (const auto& entry : *list)
        if (entry) present.push_back(*entry);
    return present;
}

// The longest file name Windows allows, in UTF-16 units: a longer identifier can never name
// the program in front, and would only swell the tray's answer.
constexpr std::size_t LongestFileName = 255;

// What the list's identifiers may take of the tray's answer, which is one pipe line; the rest of
// that answer is a few dozen bytes.
constexpr std::size_t ListBudget = Platform::Pipe::LineLimit - 1024;

// The identifier's room in the answer: its JSON string, escapes included, and a comma.
std::size_t WireSize(const std::string& id) {
    Base::Json::JsonWriter writer(Base::Json::Form::Wire);
    writer.String(id);
    return writer.Take().size() + 1;
}

// Trimmed, lower-case, distinct and in ordinal order; empty, absent and impossible ones dropped,
// and the list cut where the tray's answer would outgrow one pipe line.
Core::List<std::string> Normalised(const Api::MonitoredAppsResponse& answer) {
    std::vector<std::string> ids;
    if (answer.Apps) {
        for (const auto& app : *answer.Apps) {
            if (!app || !app->Identifier) continue;
            std::string id = Base::UnicodeText::ToLowerInvariant(Base::UnicodeText::Trim(*app->Identifier));
            if (!id.empty() && Base::Utf8::ToUtf16(id).size() <= LongestFileName) ids.push_back(std::move(id));
        }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    Core::List<std::string> list{std::in_place};
    std::size_t used = 0;
    for (auto& id : ids) {
        used += WireSize(id);
        if (used > ListBudget) break;
        list->emplace_back(std::move(id));
    }
    return list;
}

std::string ChoiceLine(const Core::MonitoredAppsCache& apps) {
    std::size_t count = Present(apps.Identifiers).size();
    if (count == 0) return "No monitored apps are chosen for Windows";
    std::string line = std::to_string(count) + (count == 1 ? " monitored app is" : " monitored apps are");
    line += " chosen for Windows";
    if (!apps.Monitoring) line += "; the subscription is inactive, so none are recorded";
    return line;
}

// A pacing time in the future means the clock went back: waiting for it to catch up would
// hold the work back for as long as the clock was ahead, so the work is due at once.
bool Due(DateTimeOffset now, DateTimeOffset since, Base::Ticks period) {
    return now - since >= period || now < since;
}

}  // namespace

AppActivity::AppActivity(bool dryRun, Clock clock)
    : dryRun_(dryRun), clock_(std::move(clock)), lastReport_(clock_()) {}

void AppActivity::Load() {
    auto loaded = Core::ConfigStore::LoadAppActivity();
    std::lock_guard lock(lock_);
    state_ = std::move(loaded);
}

Api::IpcResponse AppActivity::Report(const Api::IpcRequest& request, std::uint32_t clientProcessId,
                                      const Core::AgentConfig& config) {
    Api::IpcResponse reply;
    if (!FromThisApp(clientProcessId)) {
        std::lock_guard lock(lock_);
        if (!foreignWarned_) Log::Warn("A program other than the Veridane tray app sent app sessions; ignored.");
        foreignWarned_ = true;
        reply.Ok = false;
        reply.Message = "Only the Veridane app can report app activity.";
        return reply;
    }

    DateTimeOffset now = clock_();
    std::lock_guard lock(lock_);
    lastReport_ = now;
    if (request.Sessions && !request.Sessions->empty() && config.Linked()) {
        std::optional<DateTimeOffset> cap;
        // With monitoring off, sessions end when it was turned off; without that time, nothing is taken.
        if (!config.MonitoringEnabled) cap = config.OffSince.value_or(DateTimeOffset::MinValue());
        std::vector<std::string> ids = Present(state_.Apps ? state_.Apps->Identifiers : Core::List<std::string>());
        std::unordered_set<std::string> monitored(ids.begin(), ids.end());
        auto started = static_cast<std::int64_t>(Platform::Processes::StartTime(clientProcessId).CreationTime);
        if (AppSpool::Accept(state_, *request.Sessions, monitored, now, cap, clientProcessId, started) > 0) Save();
    }

    reply.Ok = true;
    reply.Apps.emplace();
    if (Recording(config)) {
        reply.Apps->Enabled = true;
        for (auto& id : Present(state_.Apps->Identifiers)) reply.Apps->Identifiers->emplace_back(std::move(id));
    }
    return reply;
}

void AppActivity::Sync(Api::ApiClient& api, const Core::AgentConfig& config, std::stop_token token) {
    DateTimeOffset now = clock_();
    bool listDue;
    {
        std::lock_guard lock(lock_);
        listDue = !state_.Apps ||
                  Due(now, state_.Apps->FetchedAt,
                      std::chrono::seconds(std::clamp<std::int64_t>(state_.Apps->PollSeconds, ShortestListPeriod.count(),
                                                                    LongestListPeriod.count())));
    }
    if (listDue) RefreshApps(api, token);

    bool uploadDue;
    {
        std::lock_guard lock(lock_);
        if (AppSpool::CloseAbandoned(state_, ReporterAlive, now) > 0) Save();
        uploadDue = Due(now, lastUpload_, UploadPeriod);
        // Set before the outcome is known, so a failing service is asked once per period.
        if (uploadDue) lastUpload_ = now;
    }
    if (uploadDue) Upload(api, token);

    ReopenTray(config, now);
}

void AppActivity::Flush(Api::ApiClient& api, std::stop_token token) {
    {
        std::lock_guard lock(lock_);
        if (state_.Sessions)
            for (auto& session : *state_.Sessions)
                if (session) session->Open = false;
    }
    Upload(api, token);
}

void AppActivity::Clear() {
    std::lock_guard lock(lock_);
    state_ = Core::AppActivityState{};
    Save();
}

void AppActivity::RefreshApps(Api::ApiClient& api, std::stop_token token) {
    auto result = api.MonitoredApps(token);
    if (!result.Ok() && !result.NotFound()) return;

    Core::MonitoredAppsCache fresh;
    if (result.Ok()) {
        fresh.Monitoring = result.Value->Monitoring;
        fresh.Identifiers = Normalised(*result.Value);
        fresh.PollSeconds = result.Value->PollSeconds;
    } else {
        fresh.Monitoring = false;
        fresh.PollSeconds = ListPeriodAfterNotFound;
    }
    fresh.FetchedAt = clock_();

    std::lock_guard lock(lock_);
    bool changed = !state_.Apps || state_.Apps->Monitoring != fresh.Monitoring ||
                   state_.Apps->Identifiers != fresh.Identifiers;
    state_.Apps = fresh;
    Save();
    if (changed) Log::Write("info", ChoiceLine(fresh));
}

void AppActivity::Upload(Api::ApiClient& api, std::stop_token token) {
    // The spool's limits follow the service's clock.
    DateTimeOffset reference = clock_() + api.ClockSkew().value_or(Base::Ticks(0));
    for (int pass = 0; pass < UploadPasses; ++pass) {
        std::vector<Core::SpooledAppSession> batch;
        Core::List<Api::AppSessionUpload> uploads{std::in_place};
        {
            std::lock_guard lock(lock_);
            if (int dropped = AppSpool::DropExpired(state_, reference); dropped > 0) {
                Log::Warn("Dropped " + Counted(static_cast<std::size_t>(dropped), "app session") +
                          " too old for the server to accept");
                Save();
            }
            batch = AppSpool::Ready(state_, reference);
            for (const auto& session : batch) {
                Api::AppSessionUpload& upload = uploads->emplace_back().emplace();
                upload.EventId = session.Id;
                upload.AppIdentifier = session.App;
                upload.StartedAt = session.StartedAt;
                upload.EndedAt = session.EndedAt;
            }
        }
        if (batch.empty()) return;

        auto result = api.AppSessions(uploads, token);
        if (result.Ok()) {
            Log::Write("info", "Uploaded " + Counted(batch.size(), "app session") + " (" +
                                   std::to_string(result.Value->Accepted) + " new)");
        } else if (result.Status == 400) {
            // A batch the service rejects must not block the spool.
            Log::Warn("The server refused " + std::to_string(batch.size()) + " app sessions (" +
                      result.Error.value_or("") + "); dropping them");
        } else {
            return;
        }
        {
            std::lock_guard lock(lock_);
            // By id: a report of one of these sessions that came meanwhile goes with it.
            (void)AppSpool::Remove(state_, batch);
            Save();
        }
        if (batch.size() < AppSpool::BatchSize) return;
    }
}

void AppActivity::ReopenTray(const Core::AgentConfig& config, DateTimeOffset now) {
    {
        std::lock_guard lock(lock_);
        // Read again under the lock: a report that came after `now` was read must not look
        // like a clock set back.
        now = std::max(now, clock_());
        if (dryRun_ || !Recording(config) || !Due(now, lastReport_, SilenceBeforeReopen) ||
            !Due(now, lastReopen_, ReopenPeriod))
            return;
        // Set before the start, so that a failed start is not tried again within the period.
        lastReopen_ = now;
    }
    if (Platform::Sessions::LaunchInConsoleSession("--tray", true))
        Log::Write("info", "Opened the tray app again, since it records monitored apps");
}

bool AppActivity::FromThisApp(std::uint32_t processId) {
    if (processId == 0) return false;
    std::optional<std::string> client = Platform::Processes::ImagePath(processId);
    if (!client) return false;
    std::optional<std::string> own = Platform::Processes::CurrentImagePath();
    if (!own) return false;
    std::optional<std::string> clientFull = Os::Files::FullPath(*client);
    std::optional<std::string> ownFull = Os::Files::FullPath(*own);
    return clientFull && ownFull && Base::UnicodeText::EqualsIgnoreCase(*clientFull, *ownFull);
}

bool AppActivity::ReporterAlive(std::uint32_t processId, std::int64_t started) {
    if (started == 0) return false;
    Platform::ProcessStart start = Platform::Processes::StartTime(processId);
    return start.Running && static_cast<std::int64_t>(start.CreationTime) == started;
}

bool AppActivity::Recording(const Core::AgentConfig& config) const {
    return config.Linked() && config.MonitoringEnabled && state_.Apps && state_.Apps->Monitoring &&
           !Present(state_.Apps->Identifiers).empty();
}

void AppActivity::Save() {
    try {
        Core::ConfigStore::SaveAppActivity(state_);
    } catch (const std::exception& e) {
        Log::Error("Could not save app-activity.json", e);
    }
}

}  // namespace Veridane::Agent
