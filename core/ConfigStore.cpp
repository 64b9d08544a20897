#include "core/ConfigStore.h"

#include <mutex>
#include <set>

#include "base/Utf8.h"
#include "core/ConfigJson.h"
#include "core/Log.h"
#include "core/UpdatePlan.h"
#include "os/Clock.h"
#include "os/Files.h"

namespace Veridane::Core::ConfigStore {

namespace {

namespace Files = Os::Files;
using Os::FileError;
using Os::FileSecurity::WellKnownAccount;

using Os::Files::ItemKind;

std::string PathOf(std::string_view name) { return Files::Join(Directory(), name); }

const std::vector<WellKnownAccount> DirectoryAccounts = {WellKnownAccount::LocalSystem,
                                                         WellKnownAccount::Administrators};
const std::vector<WellKnownAccount> UpdatesAccounts = {WellKnownAccount::LocalSystem};

// What a walk over the tree could not change, by path.
class Failures {
public:
    void Add(const std::string& path, const std::exception& error) {
        if (paths_.empty()) first_ = error.what();
        paths_.insert(path);
    }
    bool At(const std::string& path) const { return paths_.count(path) != 0; }
    void ThrowAny() const {
        if (paths_.empty()) return;
        std::string more = paths_.size() > 1 ? " (and " + std::to_string(paths_.size() - 1) + " more)" : "";
        throw FileError(first_ + more);
    }

private:
    std::string first_;
    std::set<std::string> paths_;
};

// Everything in the folder made the service's, each item inheriting the folder's `accounts`.
void TakeOverContents(const std::string& folder, const std::vector<WellKnownAccount>& accounts, Failures& failures) {
    std::vector<Files::FolderItem> items;
    try {
        items = Files::Items(folder);
    } catch (const std::exception& e) {
        failures.Add(folder, e);
        return;
    }
    for (const Files::FolderItem& item : items) {
        std::string path = Files::Join(folder, item.Name);
        try {
            if (item.Kind == ItemKind::Link) {
                Files::RemoveLink(path);
                continue;
            }
            Os::FileSecurity::Inherit(path, accounts);
        } catch (const std::exception& e) {
            failures.Add(path, e);
            continue;
        }
        if (item.Kind == ItemKind::Folder) TakeOverContents(path, accounts, failures);
    }
}

// Restrict, with what failed kept; whether the folder itself was made the service's.
bool RestrictTree(const std::string& folder, const std::vector<WellKnownAccount>& accounts, Failures& failures) {
    try {
        if (Files::KindOf(folder) == ItemKind::Link) Files::RemoveLink(folder);
        Os::FileSecurity::Restrict(folder, accounts);
    } catch (const std::exception& e) {
        failures.Add(folder, e);
        return false;
    }
    TakeOverContents(folder, accounts, failures);
    return true;
}

template <class T>
std::optional<T> Read(const std::string& path) {
    auto decoded = ConfigJson::Decode<T>(Base::Utf8::FromFileBytes(Files::ReadAll(path)));
    if (!decoded.Ok()) throw Base::Json::JsonError(*decoded.Error);
    return std::move(decoded.Value);
}

template <class T>
T LoadOrDefaults(std::string_view name, std::string_view warningPrefix) {
    try {
        return Read<T>(PathOf(name)).value_or(T{});
    } catch (const FileError& e) {
        if (!e.NotFound()) Log::Warn(std::string(warningPrefix) + e.what());
    } catch (const std::exception& e) {
        Log::Warn(std::string(warningPrefix) + e.what());
    }
    return T{};
}

template <class T>
void SaveAs(std::string_view name, const T& record) {
    std::string path = PathOf(name);
    WriteAtomic(path, ConfigJson::Encode(record));
}

// The policy last saved and its text. Most heartbeats bring that policy again, and comparing
// two policies costs far less than encoding one.
struct EncodedPolicy {
    AgentPolicy Policy;
    std::string Text;
};

std::mutex encodedLock;
std::optional<EncodedPolicy> encoded;

bool HoldsExactly(const std::string& path, const std::string& text) {
    try {
        return Files::Size(path) == text.size() && Files::ReadAll(path) == text;
    } catch (const FileError&) {
        return false;
    }
}

std::mutex secureLock;
// Whether the last Secure of this process failed for the directory or its "logs"; guarded by
// secureLock, as is the log's own path while it is kept in ServiceLog instead.
bool held = false;
std::optional<std::string> movedLog;

bool Inside(const std::string& path, const std::string& folder) { return path.starts_with(Files::Join(folder, "")); }

// With secureLock held: the log leaves a "logs" folder that is not the service's, and comes back
// once it is.
void PlaceLog(const std::string& directory) {
    if (held && !movedLog) {
        std::optional<std::string> current = Log::Path();
        if (!current || !Inside(*current, directory)) return;
        movedLog = current;
        Log::Init(ServiceLog());
    } else if (!held && movedLog) {
        Log::Init(*movedLog);
        movedLog.reset();
    }
}

// Refuses a write of the service where Secure failed, unless it succeeds now.
void RequireSecured() {
    if (!HeldBack()) return;
    try {
        Secure();
    } catch (const std::exception&) {
    }
    if (HeldBack()) throw FileError("The data folder could not be restricted, so the service writes nothing there");
}

}  // namespace

std::string Directory() {
    if (auto value = Os::Environment::Get("VD_DATA_DIR"); value && !value->empty()) return *value;
    return Files::Join(Os::KnownFolders::CommonAppData(), "Veridane");
}

void Restrict(const std::string& folder, const std::vector<WellKnownAccount>& accounts) {
    Failures failures;
    RestrictTree(folder, accounts, failures);
    failures.ThrowAny();
}

void Secure() {
    std::lock_guard guard(secureLock);
    Failures failures;
    std::string directory;
    bool own = false, logsOwn = false;
    try {
        directory = Directory();
        own = RestrictTree(directory, DirectoryAccounts, failures);
    } catch (const std::exception& e) {
        failures.Add(directory, e);
    }
    if (own) {
        std::string logs = Files::Join(directory, "logs");
        std::string updates = Files::Join(directory, "updates");
        try {
            // The log's folder stays, also where a link stood in its place.
            if (Files::KindOf(logs) == ItemKind::Missing) Files::CreateDirectories(logs);
            logsOwn = !failures.At(logs);
        } catch (const std::exception& e) {
            failures.Add(logs, e);
        }
        try {
            if (Files::KindOf(updates) == ItemKind::Folder) RestrictTree(updates, UpdatesAccounts, failures);
        } catch (const std::exception& e) {
            failures.Add(updates, e);
        }
    }
    held = !logsOwn;
    if (!directory.empty()) PlaceLog(directory);
    failures.ThrowAny();
}

void SecureUpdates() {
    RequireSecured();
    if (Files::KindOf(Directory()) == ItemKind::Link)
        throw FileError("The data folder " + Directory() + " is a link, so nothing is downloaded into it");
    ConfigStore::Restrict(PathOf("updates"), UpdatesAccounts);
}

bool HeldBack() {
    std::lock_guard guard(secureLock);
    return held;
}

std::string ServiceLog() {
    return Files::Join(Files::Join(Os::KnownFolders::LocalAppData(), "Veridane"), "agent.log");
}

AgentConfig Load() { return LoadOrDefaults<AgentConfig>("config.json", "config.json could not be read: "); }

UpdateState LoadUpdateState() {
    UpdateState state = LoadOrDefaults<UpdateState>("update.json", "update.json could not be read: ");
    UpdatePlan::ReadBack(state);
    return state;
}

AppActivityState LoadAppActivity() {
    return LoadOrDefaults<AppActivityState>("app-activity.json", "app-activity.json could not be read: ");
}

std::optional<AgentPolicy> LoadPolicy(Base::Ticks maxAge) {
    try {
        std::string path = PathOf("policy.json");
        auto written = Files::LastWriteTimeUtc(path);
        if (!written) return std::nullopt;
        if (Os::Clock::UtcNow() - *written > maxAge) return std::nullopt;
        return Read<AgentPolicy>(path);
    } catch (...) {
        return std::nullopt;
    }
}

void Save(const AgentConfig& config) { SaveAs("config.json", config); }
void SavePolicy(const AgentPolicy& policy) {
    std::string path = PathOf("policy.json");
    std::lock_guard guard(encodedLock);
    if (!encoded || !(encoded->Policy == policy)) encoded = EncodedPolicy{policy, ConfigJson::Encode(policy)};
    const std::string& text = encoded->Text;
    // Most heartbeats bring the same policy, which can be large: its bytes are not written again,
    // but its last-write time, from which the cache's age is counted, moves on as a write's would.
    RequireSecured();
    if (HoldsExactly(path, text) && Files::TouchLastWriteTime(path)) return;
    WriteAtomic(path, text);
}
void SaveUpdateState(const UpdateState& state) { SaveAs("update.json", state); }
void SaveAppActivity(const AppActivityState& state) { SaveAs("app-activity.json", state); }

void WriteAtomic(const std::string& path, const std::string& text) {
    RequireSecured();
    std::string folder = Files::Parent(path);
    if (!folder.empty()) Files::CreateDirectories(folder);
    std::string temporary = path + ".tmp";
    Files::WriteAll(temporary, text);
    Files::Replace(temporary, path);
}

void DeleteAll() {
    std::string directory;
    try {
        directory = Directory();
        if (Files::KindOf(directory) == ItemKind::Link) {
            Files::RemoveLink(directory);
            return;
        }
    } catch (...) {
        return;
    }
    for (const char* name : {"config.json", "policy.json", "update.json", "app-activity.json", "config.json.tmp",
                             "policy.json.tmp", "update.json.tmp", "app-activity.json.tmp", "agent.ps1",
                             "curl.headers", "agent.lock"}) {
        try {
            Files::Delete(Files::Join(directory, name));
        } catch (...) {
        }
    }
    try {
        Files::DeleteTree(Files::Join(directory, "updates"));
    } catch (...) {
    }
    try {
        Files::DeleteTree(Files::Join(directory, "logs"));
    } catch (...) {
    }
    try {
        Files::RemoveEmptyDirectory(directory);
    } catch (...) {
    }
}

}  // namespace Veridane::Core::ConfigStore
