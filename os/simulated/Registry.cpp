#include "os/Registry.h"

#include <map>
#include <memory>
#include <mutex>

#include "base/Utf8.h"
#include "os/simulated/SimulatedRegistry.h"

namespace Veridane::Os {

namespace {

constexpr std::uint32_t AccessDenied = 5;
// ERROR_KEY_DELETED: what the system answers through a key deleted since it was opened.
constexpr std::uint32_t KeyDeleted = 1018;
// ERROR_NO_SYSTEM_RESOURCES, as a write that the system cannot carry out fails.
constexpr std::uint32_t NoResources = 1450;

struct CaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        return Base::Utf8::ToLowerAscii(a) < Base::Utf8::ToLowerAscii(b);
    }
};

// A key, held by its parent and by every handle open on it: a handle keeps the key it opened,
// which reads as deleted once it is out of the tree.
struct Key {
    std::string Class;
    std::vector<RegistryValue> Values;  // in the order first written
    std::map<std::string, std::shared_ptr<Key>, CaseLess> Subkeys;
    bool Denied = false;
    bool Unreadable = false;
    bool Deleted = false;

    RegistryValue* Find(std::string_view name) {
        for (auto& value : Values)
            if (Base::Utf8::EqualsIgnoreCaseAscii(value.Name, name)) return &value;
        return nullptr;
    }
};

using KeyPtr = std::shared_ptr<Key>;

// A watch's flag, set by any change at or below its key.
struct WatchSignal {
    std::vector<std::string> Path;
    bool Changed = false;
};

// Another program's deletion of a tree, due before a later step of this program's.
struct PlannedDeletion {
    std::size_t StepsBefore = 0;
    std::string Path;
};

std::mutex lock;
KeyPtr root = std::make_shared<Key>();
std::vector<std::weak_ptr<WatchSignal>> watches;
bool watchesFail = false;
std::optional<std::vector<std::string>> counted;  // the key whose reads are counted
std::size_t reads = 0;
std::optional<std::size_t> stepsBeforeFailure;
std::optional<PlannedDeletion> plannedDeletion;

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

std::string Below(const std::string& path, const std::string& name) { return path.empty() ? name : path + "\\" + name; }

// The key at the parts below `from`; none when one is missing.
KeyPtr Find(const KeyPtr& from, const std::vector<std::string>& parts) {
    KeyPtr key = from;
    for (const auto& part : parts) {
        auto found = key->Subkeys.find(part);
        if (found == key->Subkeys.end()) return nullptr;
        key = found->second;
    }
    return key;
}

KeyPtr Find(const std::string& path) { return Find(root, Split(path)); }

bool ChangesAllowed(const std::string& path) {
    KeyPtr key = root;
    for (const auto& part : Split(path)) {
        if (key->Denied) return false;
        auto found = key->Subkeys.find(part);
        if (found == key->Subkeys.end()) return true;
        key = found->second;
    }
    return !key->Denied;
}

[[noreturn]] void ThrowDenied(const std::string& path) {
    throw RegistryError("Access is denied to HKLM\\" + path, AccessDenied);
}

// Throws when the key or one of its parents is denied changes.
void CheckChangesAllowed(const std::string& path) {
    if (!ChangesAllowed(path)) ThrowDenied(path);
}

void CheckNotDeleted(const Key& key, const std::string& path) {
    if (key.Deleted)
        throw RegistryError("Illegal operation attempted on HKLM\\" + path + ", a key marked for deletion", KeyDeleted);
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

KeyPtr Make(const std::string& path) {
    KeyPtr key = root;
    for (const auto& part : Split(path)) {
        auto& slot = key->Subkeys[part];
        if (!slot) slot = std::make_shared<Key>();
        key = slot;
    }
    return key;
}

void MarkDeleted(Key& key) {
    key.Deleted = true;
    for (auto& [name, child] : key.Subkeys) MarkDeleted(*child);
}

// Takes the subkey `name` out of the tree with everything below it, at once.
void Remove(Key& parent, const std::string& name, const std::string& path) {
    auto found = parent.Subkeys.find(name);
    if (found == parent.Subkeys.end()) return;
    KeyPtr removed = found->second;
    parent.Subkeys.erase(found);
    MarkDeleted(*removed);
    Signal(path, true);
}

// Every change is made of steps, each as whole as one call of the system's registry makes it:
// a key created, a value written or deleted, a key deleted. A step told to fail fails here;
// another program's deletion planned before it happens here first, and the step then finds
// what is left.
void Step(const std::string& path) {
    if (plannedDeletion) {
        if (plannedDeletion->StepsBefore > 0) {
            --plannedDeletion->StepsBefore;
        } else {
            std::string path = plannedDeletion->Path;
            plannedDeletion.reset();
            auto parts = Split(path);
            std::string leaf = parts.back();
            parts.pop_back();
            if (KeyPtr parent = Find(root, parts)) Remove(*parent, leaf, path);
        }
    }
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

// Creates the key `name` below `from` (whose path is `fromPath`), each missing key one step,
// and writes the values, one step each. The class goes to the last key, if this creates it.
void WriteBelow(const KeyPtr& from, const std::string& fromPath, const std::string& name,
                const std::vector<RegistryValue>& values, const std::string& keyClass) {
    auto parts = Split(name);
    KeyPtr key = from;
    std::string reached = fromPath;
    for (size_t i = 0; i < parts.size(); ++i) {
        reached = Below(reached, parts[i]);
        auto found = key->Subkeys.find(parts[i]);
        if (found == key->Subkeys.end()) {
            Step(reached);
            CheckNotDeleted(*key, reached);
            auto created = std::make_shared<Key>();
            if (i + 1 == parts.size()) created->Class = keyClass;
            found = key->Subkeys.emplace(parts[i], std::move(created)).first;
            Signal(reached, false);
        }
        key = found->second;
    }
    for (const auto& value : values) {
        Step(reached);
        CheckNotDeleted(*key, reached);
        Store(*key, value.Name, value.Data);
        Signal(reached, false);
    }
}

// Deletes the keys below the key, one step each, those deepest down first.
void DeleteBelow(const KeyPtr& key, const std::string& path) {
    while (!key->Subkeys.empty()) {
        auto first = key->Subkeys.begin();
        std::string name = first->first;
        KeyPtr child = first->second;
        DeleteBelow(child, Below(path, name));
        Step(Below(path, name));
        if (key->Deleted) return;
        Remove(*key, name, Below(path, name));
    }
}

// Deletes the key, found below `parent` as `leaf`, with everything under it: the keys below it
// first, unless one of them is denied changes, and the key last.
void DeleteKey(Key& parent, const std::string& leaf, const KeyPtr& key, const std::string& path) {
    for (const auto& [name, child] : key->Subkeys)
        if (AnyDenied(*child)) ThrowDenied(path);
    DeleteBelow(key, path);
    Step(path);
    if (!key->Deleted) Remove(parent, leaf, path);
}

// Deletes the key `name` below `from` (whose path is `fromPath`) as Registry::DeleteTree says;
// below a deleted key there is nothing left to delete. Found by its name, the key is opened
// first, as the system's deletion by a name does.
void DeleteTreeBelow(const KeyPtr& from, const std::string& fromPath, const std::string& name) {
    auto parts = Split(name);
    if (parts.empty() || from->Deleted) return;
    std::string leaf = parts.back();
    parts.pop_back();
    KeyPtr parent = Find(from, parts);
    if (!parent) return;
    const std::string path = Below(fromPath, name);
    CountRead(path);
    auto found = parent->Subkeys.find(leaf);
    if (found == parent->Subkeys.end()) return;
    KeyPtr key = found->second;
    CheckChangesAllowed(path);
    DeleteKey(*parent, leaf, key, path);
}

}  // namespace

// The simulated key holds the key it opened, as a real handle does, and reads it as it is at
// each read: a value that another caller wrote meanwhile reads, a key deleted meanwhile fails.
struct RegistryKey::Handle {
    KeyPtr Node;
    std::string Path;
    bool ForChanges = false;
    bool ToDelete = false;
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
    KeyPtr key = Find(path);
    if (!key) return std::nullopt;
    return RegistryKey(std::make_unique<Handle>(Handle{std::move(key), path}));
}

std::optional<RegistryKey> RegistryKey::OpenForChanges(const std::string& path) {
    std::lock_guard guard(lock);
    CountRead(path);
    KeyPtr key = Find(path);
    if (!key) return std::nullopt;
    // As the system grants an access when the key is opened, and not later.
    bool forChanges = ChangesAllowed(path);
    return RegistryKey(std::make_unique<Handle>(Handle{std::move(key), path, forChanges}));
}

RegistryKey RegistryKey::Create(const std::string& path) {
    if (auto key = OpenForChanges(path)) return std::move(*key);
    std::lock_guard guard(lock);
    CheckChangesAllowed(path);
    WriteBelow(root, {}, path, {}, {});
    return RegistryKey(std::make_unique<Handle>(Handle{Find(path), path, true}));
}

std::optional<RegistryKey> RegistryKey::OpenSubkey(const std::string& name) const {
    std::lock_guard guard(lock);
    std::string path = handle_->Path + "\\" + name;
    CountRead(path);
    CheckNotDeleted(*handle_->Node, handle_->Path);
    KeyPtr key = Find(handle_->Node, Split(name));
    if (!key) return std::nullopt;
    return RegistryKey(std::make_unique<Handle>(Handle{std::move(key), std::move(path)}));
}

std::optional<RegistryKey> RegistryKey::OpenSubkeyToDelete(const std::string& name) const {
    auto key = OpenSubkey(name);
    if (!key) return std::nullopt;
    std::lock_guard guard(lock);
    // As the system grants the deleting when the key is opened, and not later.
    key->handle_->ToDelete = ChangesAllowed(key->handle_->Path);
    return key;
}

void RegistryKey::Delete() const {
    std::lock_guard guard(lock);
    // Nothing is left of a key deleted since it was opened; a key made since at its path is
    // another key.
    if (handle_->Node->Deleted) return;
    if (!handle_->ToDelete) ThrowDenied(handle_->Path);
    auto parts = Split(handle_->Path);
    std::string leaf = parts.back();
    parts.pop_back();
    DeleteKey(*Find(root, parts), leaf, handle_->Node, handle_->Path);
}

const std::string& RegistryKey::Path() const { return handle_->Path; }

std::string RegistryKey::Class() const {
    std::lock_guard guard(lock);
    CountRead(handle_->Path);
    CheckNotDeleted(*handle_->Node, handle_->Path);
    if (handle_->Node->Unreadable) ThrowDenied(handle_->Path);
    return handle_->Node->Class;
}

std::optional<RegistryData> RegistryKey::Read(const std::string& name) const {
    std::lock_guard guard(lock);
    CountRead(handle_->Path);
    CheckNotDeleted(*handle_->Node, handle_->Path);
    if (handle_->Node->Unreadable) ThrowDenied(handle_->Path);
    RegistryValue* value = handle_->Node->Find(name);
    if (!value) return std::nullopt;
    return value->Data;
}

std::vector<RegistrySubkey> RegistryKey::Subkeys() const {
    std::lock_guard guard(lock);
    CountRead(handle_->Path);
    CheckNotDeleted(*handle_->Node, handle_->Path);
    std::vector<RegistrySubkey> subkeys;
    for (const auto& [name, child] : handle_->Node->Subkeys) subkeys.push_back({name, child->Class});
    return subkeys;
}

std::vector<std::string> RegistryKey::SubkeyNames() const {
    std::vector<std::string> names;
    for (auto& subkey : Subkeys()) names.push_back(std::move(subkey.Name));
    return names;
}

void RegistryKey::Write(const std::string& name, const std::vector<RegistryValue>& values,
                        const std::string& keyClass) const {
    std::lock_guard guard(lock);
    const std::string path = handle_->Path + "\\" + name;
    // Creating needs the parent's access, granted at its opening; writing the values, the new key's.
    if (!handle_->ForChanges) ThrowDenied(handle_->Path);
    CheckNotDeleted(*handle_->Node, handle_->Path);
    CheckChangesAllowed(path);
    WriteBelow(handle_->Node, handle_->Path, name, values, keyClass);
}

namespace Registry {

void Write(const std::string& path, const std::vector<RegistryValue>& values, const std::string& keyClass) {
    std::lock_guard guard(lock);
    CheckChangesAllowed(path);
    WriteBelow(root, {}, path, values, keyClass);
}

bool DeleteValue(const std::string& path, const std::string& name) {
    std::lock_guard guard(lock);
    KeyPtr key = Find(path);
    if (!key || !key->Find(name)) return false;
    CheckChangesAllowed(path);
    Step(path);
    CheckNotDeleted(*key, path);
    std::erase_if(key->Values,
                  [&](const RegistryValue& value) { return Base::Utf8::EqualsIgnoreCaseAscii(value.Name, name); });
    Signal(path, false);
    return true;
}

void DeleteTree(const std::string& path) {
    std::lock_guard guard(lock);
    DeleteTreeBelow(root, {}, path);
}

}  // namespace Registry

namespace Simulated::SimulatedRegistry {

void Reset() {
    std::lock_guard guard(lock);
    MarkDeleted(*root);
    root = std::make_shared<Key>();
    watchesFail = false;
    counted.reset();
    reads = 0;
    stepsBeforeFailure.reset();
    plannedDeletion.reset();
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
    KeyPtr key = Find(path);
    if (!key) return std::nullopt;
    RegistryValue* value = key->Find(name);
    if (!value) return std::nullopt;
    return value->Data;
}

std::vector<std::string> ValueNames(const std::string& path) {
    std::lock_guard guard(lock);
    std::vector<std::string> names;
    if (KeyPtr key = Find(path))
        for (const auto& value : key->Values) names.push_back(value.Name);
    return names;
}

void DenyChanges(const std::string& path, bool denied) {
    std::lock_guard guard(lock);
    Make(path)->Denied = denied;
}

void DenyReads(const std::string& path, bool denied) {
    std::lock_guard guard(lock);
    Make(path)->Unreadable = denied;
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

void DeleteTreeAfterSteps(std::size_t steps, const std::string& path) {
    std::lock_guard guard(lock);
    plannedDeletion = PlannedDeletion{steps, path};
}

std::size_t Reads() {
    std::lock_guard guard(lock);
    return reads;
}

}  // namespace Simulated::SimulatedRegistry

}  // namespace Veridane::Os
