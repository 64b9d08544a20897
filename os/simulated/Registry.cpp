#include "os/Registry.h"

#include <map>
#include <memory>
#include <mutex>

#include "base/Utf8.h"
#include "os/simulated/SimulatedRegistry.h"

namespace Veridane::Os {

namespace {

constexpr std::uint32_t AccessDenied = 5;
// ERROR_NO_SYSTEM_RESOURCES, as a write that the system cannot carry out fails.
constexpr std::uint32_t NoResources = 1450;

struct CaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        return Base::Utf8::ToLowerAscii(a) < Base::Utf8::ToLowerAscii(b);
    }
};

struct Key {
    std::string Class;
    std::vector<RegistryValue> Values;  // in the order first written
    std::map<std::string, std::unique_ptr<Key>, CaseLess> Subkeys;
    bool Denied = false;
    bool Unreadable = false;

    RegistryValue* Find(std::string_view name) {
        for (auto& value : Values)
            if (Base::Utf8::EqualsIgnoreCaseAscii(value.Name, name)) return &value;
        return nullptr;
    }
};

// A watch's flag, set by any change at or below its key.
struct WatchSignal {
    std::vector<std::string> Path;
    bool Changed = false;
};

std::mutex lock;
Key root;
std::vector<std::weak_ptr<WatchSignal>> watches;
bool watchesFail = false;
std::optional<std::vector<std::string>> counted;  // the key whose reads are counted
std::size_t reads = 0;
std::optional<std::size_t> stepsBeforeFailure;

std::vector<std::string> Split(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

Key* Find(const std::string& path) {
    Key* key = &root;
    for (const auto& part : Split(path)) {
        auto found = key->Subkeys.find(part);
        if (found == key->Subkeys.end()) return nullptr;
        key = found->second.get();
    }
    return key;
}

// Throws when the key or one of its parents is denied changes.
void CheckChangesAllowed(const std::string& path) {
    Key* key = &root;
    for (const auto& part : Split(path)) {
        if (key->Denied) throw RegistryError("Access is denied to HKLM\\" + path, AccessDenied);
        auto found = key->Subkeys.find(part);
        if (found == key->Subkeys.end()) return;
        key = found->second.get();
    }
    if (key->Denied) throw RegistryError("Access is denied to HKLM\\" + path, AccessDenied);
}

bool AnyDenied(const Key& key) {
    if (key.Denied) return true;
    for (const auto& [name, child] : key.Subkeys)
        if (AnyDenied(*child)) return true;
    return false;
}

// True when the parts of `path` begin with those of `top`: the same key or one below it.
bool Within(const std::vector<std::string>& path, const std::vector<std::string>& top) {
    if (path.size() < top.size()) return false;
    for (size_t i = 0; i < top.size(); ++i)
        if (!Base::Utf8::EqualsIgnoreCaseAscii(path[i], top[i])) return false;
    return true;
}

// Marks the watches of keys at or above the changed one; a deleted tree also ends the watches
// of the keys inside it.
void Signal(const std::string& path, bool treeDeleted) {
    auto changed = Split(path);
    std::erase_if(watches, [&](const std::weak_ptr<WatchSignal>& entry) {
        auto watch = entry.lock();
        if (!watch) return true;
        if (Within(changed, watch->Path) || (treeDeleted && Within(watch->Path, changed))) watch->Changed = true;
        return false;
    });
}

void CountRead(const std::string& path) {
    if (counted && Within(Split(path), *counted)) ++reads;
}

Key& Make(const std::string& path) {
    Key* key = &root;
    for (const auto& part : Split(path)) {
        auto& slot = key->Subkeys[part];
        if (!slot) slot = std::make_unique<Key>();
        key = slot.get();
    }
    return *key;
}

// Every change is made of steps, each as whole as one call of the system's registry makes it:
// a key created, a value written or deleted, a key deleted. A step told to fail fails here.
void Step(const std::string& path) {
    if (!stepsBeforeFailure) return;
    if (*stepsBeforeFailure > 0) {
        --*stepsBeforeFailure;
        return;
    }
    stepsBeforeFailure.reset();
    throw RegistryError("Insufficient system resources to change HKLM\\" + path, NoResources);
}

void Store(Key& key, const std::string& name, RegistryData data) {
    if (RegistryValue* value = key.Find(name)) value->Data = std::move(data);
    else key.Values.push_back({name, std::move(data)});
}

// Deletes the keys below the key, one step each, those deepest down first.
void DeleteBelow(Key& key, const std::string& path) {
    while (!key.Subkeys.empty()) {
        auto first = key.Subkeys.begin();
        std::string child = path + "\\" + first->first;
        DeleteBelow(*first->second, child);
        Step(child);
        key.Subkeys.erase(first);
        Signal(child, true);
    }
}

}  // namespace

// The simulated key holds its path and looks it up at each read, as a real handle would still
// read a key that another caller changed meanwhile.
struct RegistryKey::Handle {
    std::string Path;
};

struct RegistryWatch::State {
    std::shared_ptr<WatchSignal> Signal;
};

RegistryWatch::RegistryWatch() noexcept = default;
RegistryWatch::RegistryWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
RegistryWatch::RegistryWatch(RegistryWatch&&) noexcept = default;
RegistryWatch& RegistryWatch::operator=(RegistryWatch&&) noexcept = default;
RegistryWatch::~RegistryWatch() = default;

RegistryWatch RegistryWatch::Start(const std::string& path) {
    std::lock_guard guard(lock);
    if (watchesFail || !Find(path)) return {};
    auto signal = std::make_shared<WatchSignal>(WatchSignal{Split(path)});
    watches.push_back(signal);
    return RegistryWatch(std::make_unique<State>(State{std::move(signal)}));
}

bool RegistryWatch::Unchanged() const {
    std::lock_guard guard(lock);
    return state_ && !state_->Signal->Changed;
}

RegistryKey::RegistryKey(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::~RegistryKey() = default;

std::optional<RegistryKey> RegistryKey::Open(const std::string& path) {
    std::lock_guard guard(lock);
    CountRead(path);
    if (!Find(path)) return std::nullopt;
    return RegistryKey(std::make_unique<Handle>(Handle{path}));
}

std::optional<RegistryKey> RegistryKey::OpenSubkey(const std::string& name) const {
    return Open(handle_->Path + "\\" + name);
}

const std::string& RegistryKey::Path() const { return handle_->Path; }

std::string RegistryKey::Class() const {
    std::lock_guard guard(lock);
    CountRead(handle_->Path);
    Key* key = Find(handle_->Path);
    if (!key) return {};
    if (key->Unreadable) throw RegistryError("Access is denied to HKLM\\" + handle_->Path, AccessDenied);
    return key->Class;
}

std::optional<RegistryData> RegistryKey::Read(const std::string& name) const {
    std::lock_guard guard(lock);
    CountRead(handle_->Path);
    Key* key = Find(handle_->Path);
    if (!key) return std::nullopt;
    if (key->Unreadable) throw RegistryError("Access is denied to HKLM\\" + handle_->Path, AccessDenied);
    RegistryValue* value = key->Find(name);
    if (!value) return std::nullopt;
    return value->Data;
}

std::vector<std::string> RegistryKey::SubkeyNames() const {
    std::lock_guard guard(lock);
    CountRead(handle_->Path);
    std::vector<std::string> names;
    if (Key* key = Find(handle_->Path))
        for (const auto& [name, child] : key->Subkeys) names.push_back(name);
    return names;
}

namespace Registry {

void Write(const std::string& path, const std::vector<RegistryValue>& values, const std::string& keyClass) {
    std::lock_guard guard(lock);
    CheckChangesAllowed(path);
    auto parts = Split(path);
    Key* key = &root;
    std::string reached;
    for (size_t i = 0; i < parts.size(); ++i) {
        reached += (i > 0 ? "\\" : "") + parts[i];
        auto found = key->Subkeys.find(parts[i]);
        if (found == key->Subkeys.end()) {
            Step(reached);
            auto created = std::make_unique<Key>();
            if (i + 1 == parts.size()) created->Class = keyClass;
            found = key->Subkeys.emplace(parts[i], std::move(created)).first;
            Signal(reached, false);
        }
        key = found->second.get();
    }
    for (const auto& value : values) {
        Step(path);
        Store(*key, value.Name, value.Data);
        Signal(path, false);
    }
}

bool DeleteValue(const std::string& path, const std::string& name) {
    std::lock_guard guard(lock);
    Key* key = Find(path);
    if (!key || !key->Find(name)) return false;
    CheckChangesAllowed(path);
    Step(path);
    std::erase_if(key->Values,
                  [&](const RegistryValue& value) { return Base::Utf8::EqualsIgnoreCaseAscii(value.Name, name); });
    Signal(path, false);
    return true;
}

void DeleteTree(const std::string& path) {
    std::lock_guard guard(lock);
    auto parts = Split(path);
    if (parts.empty()) return;
    std::string leaf = parts.back();
    parts.pop_back();
    Key* parent = &root;
    for (const auto& part : parts) {
        auto found = parent->Subkeys.find(part);
        if (found == parent->Subkeys.end()) return;
        parent = found->second.get();
    }
    auto found = parent->Subkeys.find(leaf);
    if (found == parent->Subkeys.end()) return;
    CheckChangesAllowed(path);
    if (AnyDenied(*found->second)) throw RegistryError("Access is denied to HKLM\\" + path, AccessDenied);
    DeleteBelow(*found->second, path);
    Step(path);
    parent->Subkeys.erase(found);
    Signal(path, true);
}

}  // namespace Registry

namespace Simulated::SimulatedRegistry {

void Reset() {
    std::lock_guard guard(lock);
    root = Key{};
    watchesFail = false;
    counted.reset();
    reads = 0;
    stepsBeforeFailure.reset();
    for (const auto& entry : watches)
        if (auto watch = entry.lock()) watch->Changed = true;
    watches.clear();
}

void Set(const std::string& path, const std::string& name, RegistryData data) {
    Registry::Write(path, {{name, std::move(data)}});
}

void CreateKey(const std::string& path) { Registry::Write(path, {}); }

std::optional<RegistryData> Get(const std::string& path, const std::string& name) {
    std::lock_guard guard(lock);
    Key* key = Find(path);
    if (!key) return std::nullopt;
    RegistryValue* value = key->Find(name);
    if (!value) return std::nullopt;
    return value->Data;
}

std::vector<std::string> ValueNames(const std::string& path) {
    std::lock_guard guard(lock);
    std::vector<std::string> names;
    if (Key* key = Find(path))
        for (const auto& value : key->Values) names.push_back(value.Name);
    return names;
}

void DenyChanges(const std::string& path, bool denied) {
    std::lock_guard guard(lock);
    Make(path).Denied = denied;
}

void DenyReads(const std::string& path, bool denied) {
    std::lock_guard guard(lock);
    Make(path).Unreadable = denied;
}

void FailWatches(bool failing) {
    std::lock_guard guard(lock);
    watchesFail = failing;
}

void CountReads(const std::string& path) {
    std::lock_guard guard(lock);
    counted = Split(path);
    reads = 0;
}

void FailStepAfter(std::size_t steps) {
    std::lock_guard guard(lock);
    stepsBeforeFailure = steps;
}

std::size_t Reads() {
    std::lock_guard guard(lock);
    return reads;
}

}  // namespace Simulated::SimulatedRegistry

}  // namespace Veridane::Os
