#pragma once
// The agent's data directory and its four state files. The directory is the service's: Secure
// makes it so at the service's start, and until a Secure of this process succeeds after one that
// failed, nothing of the service is written through a folder of it that is not.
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

// Makes the folder a real one, with the accounts' protected list and LocalSystem as its owner,
// and everything in it the service's: LocalSystem owns each file and folder, which keeps no
// entries of its own and so inherits the folder's list. A link in the folder's place or anywhere
// in it is removed as a link, never followed. Goes on past what it cannot change, then throws
// FileError naming the first.
void Restrict(const std::string& folder, const std::vector<Os::FileSecurity::WellKnownAccount>& accounts);
// Restricts the data directory to LocalSystem and Administrators, and "updates" in it to
// LocalSystem alone; "logs" is a real folder afterwards. A failure goes to the caller. Where the
// directory itself or its "logs" could not be made the service's, the process holds back from
// then on: the saves and the installs are refused and the log is kept in ServiceLog, until a
// Secure succeeds, which each refused write tries first.
void Secure();
bool HeldBack();
// "updates" restricted to LocalSystem alone, created when missing: the step before a download.
// Refuses (FileError) while the installs are held back, or when the directory is a link.
void SecureUpdates();
// Where the log goes while the process holds back: the service account's own application data.
std::string ServiceLog();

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
// A link in the directory's place is removed itself, and nothing is deleted through it.
void DeleteAll();

}  // namespace Veridane::Core::ConfigStore
