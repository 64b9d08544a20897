#include "core/ConfigStore.h"

#include <mutex>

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

std::string PathOf(std::string_view name) { return Files::Join(Directory(), name); }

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

}  // namespace

std::string Directory() {
    if (auto value = Os::Environment::Get("VD_DATA_DIR"); value && !value->empty()) return *value;
    return Files::Join(Os::KnownFolders::CommonAppData(), "Veridane");
}

void Restrict(const std::string& folder, const std::vector<WellKnownAccount>& accounts) {
    Os::FileSecurity::Restrict(folder, accounts);
}

void Secure() { Restrict(Directory(), {WellKnownAccount::LocalSystem, WellKnownAccount::Administrators}); }

void SecureUpdates() { Restrict(PathOf("updates"), {WellKnownAccount::LocalSystem}); }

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
    if (HoldsExactly(path, text) && Files::TouchLastWriteTime(path)) return;
    WriteAtomic(path, text);
}
void SaveUpdateState(const UpdateState& state) { SaveAs("update.json", state); }
void SaveAppActivity(const AppActivityState& state) { SaveAs("app-activity.json", state); }

void WriteAtomic(const std::string& path, const std::string& text) {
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
