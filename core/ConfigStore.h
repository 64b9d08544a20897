#pragma once
// The agent's data directory and its four state files.
#include <optional>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "core/AgentRecords.h"
#include "os/FileSecurity.h"

namespace Veridane::Core::ConfigStore {

// VD_DATA_DIR when set and not empty, else the machine-wide application-data folder's
// "Veridane"; worked out afresh on every call.
std::string Directory();

// Protected access lists: LocalSystem and Administrators on the data directory, LocalSystem
// alone on its "updates". Both create the folder when missing; errors go to the caller.
void Secure();
void SecureUpdates();
void Restrict(const std::string& folder, const std::vector<Os::FileSecurity::WellKnownAccount>& accounts);

// The loads never fail: a missing file gives the defaults silently, any other failure the
// defaults and one warning. The file is never rewritten by a load.
AgentConfig Load();
// With what the update rules cannot use taken out (UpdatePlan::ReadBack).
UpdateState LoadUpdateState();
AppActivityState LoadAppActivity();
// None when the cache is missing, unreadable or older than maxAge; nothing is logged.
std::optional<AgentPolicy> LoadPolicy(Base::Ticks maxAge);

// The saves replace the file atomically; errors go to the caller and leave the old file.
void Save(const AgentConfig& config);
// A policy whose text is the file's already is not written again: only the file's last-write
// time moves to now, so the cache's age counts from the latest save either way.
void SavePolicy(const AgentPolicy& policy);
void SaveUpdateState(const UpdateState& state);
void SaveAppActivity(const AppActivityState& state);
void WriteAtomic(const std::string& path, const std::string& text);

// Removes the program's files and folders; the directory itself only when nothing else is left.
void DeleteAll();

}  // namespace Veridane::Core::ConfigStore
