#include <windows.h>

#include <winternl.h>

#include <algorithm>
#include <cstring>

#include "os/Registry.h"
#include "os/windows/Unique.h"
#include "os/windows/Wide.h"

// The deletion of an open key through its handle, which Win32 offers only by a name below a
// parent (RegDeleteKeyW opens the key again, deletes it and closes it: three requests for one).
extern "C" NTSTATUS NTAPI NtDeleteKey(HANDLE key);

namespace Veridane::Os {

namespace {

using Windows::Narrow;
using Windows::UniqueKey;
using Windows::Wide;

bool IsMissing(LSTATUS status) { return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND; }

[[noreturn]] void Throw(const std::string& what, const std::string& path, LSTATUS status) {
    throw RegistryError(what + " HKLM\\" + path + ": " + Windows::ErrorText(static_cast<DWORD>(status)),
                        static_cast<std::uint32_t>(status));
}

// No key can be below a key deleted since it was opened: what was to be deleted there is gone.
bool IsGone(LSTATUS status) { return IsMissing(status) || status == ERROR_KEY_DELETED; }

// The key `name` below `under`, whose path is `path`, open; an empty one when it is missing.
UniqueKey OpenKey(HKEY under, const std::string& name, const std::string& path, REGSAM access) {
    UniqueKey key;
    LSTATUS status = RegOpenKeyExW(under, Wide(name).c_str(), 0, access, key.put());
    if (status == ERROR_SUCCESS) return key;
    if (IsMissing(status)) return {};
    Throw("Could not open", path, status);
}

UniqueKey OpenKey(const std::string& path, REGSAM access) { return OpenKey(HKEY_LOCAL_MACHINE, path, path, access); }

UniqueKey CreateKey(HKEY under, const std::string& name, const std::string& path, const std::string& keyClass,
                    REGSAM access) {
    UniqueKey key;
    std::wstring wideClass = Wide(keyClass);
    LSTATUS status = RegCreateKeyExW(under, Wide(name).c_str(), 0, keyClass.empty() ? nullptr : wideClass.data(),
                                     REG_OPTION_NON_VOLATILE, access, nullptr, key.put(), nullptr);
    if (status != ERROR_SUCCESS) Throw("Could not create", path, status);
    return key;
}

// The parent's path and the key's own name; a key directly under the root has the parent "".
std::pair<std::string, std::string> SplitLeaf(const std::string& path) {
    size_t slash = path.find_last_of('\\');
    if (slash == std::string::npos) return {std::string(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// The longest name a key may have, in characters.
constexpr DWORD MaxKeyNameLength = 255;

struct RawValue {
    DWORD Type = REG_NONE;
    std::vector<BYTE> Bytes;
};

// Most values fit the first buffer, so a read is one call.
constexpr DWORD FirstReadSize = 512;

std::optional<RawValue> Query(HKEY key, const std::string& path, const std::string& name) {
    std::wstring wideName = Wide(name);
    RawValue value;
    DWORD size = FirstReadSize;
    // The value may grow between two calls; ask again until it fits.
    for (;;) {
        value.Bytes.resize(size);
        LSTATUS status = RegQueryValueExW(key, wideName.c_str(), nullptr, &value.Type, value.Bytes.data(), &size);
        if (status == ERROR_SUCCESS) {
            value.Bytes.resize(size);
            return value;
        }
        if (IsMissing(status)) return std::nullopt;
        if (status != ERROR_MORE_DATA) Throw("Could not read " + name + " of", path, status);
    }
}

std::wstring_view Chars(const std::vector<BYTE>& bytes) {
    return {reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t)};
}

std::vector<BYTE> Encode(const std::wstring& chars) {
    const auto* first = reinterpret_cast<const BYTE*>(chars.c_str());
    return {first, first + (chars.size() + 1) * sizeof(wchar_t)};
}

template <class T>
std::vector<BYTE> EncodeNumber(T number) {
    const auto* first = reinterpret_cast<const BYTE*>(&number);
    return {first, first + sizeof number};
}

std::pair<DWORD, std::vector<BYTE>> Encode(const RegistryData& data) {
    if (auto* text = std::get_if<std::string>(&data)) return {REG_SZ, Encode(Wide(*text))};
    if (auto* dword = std::get_if<std::uint32_t>(&data)) return {REG_DWORD, EncodeNumber<DWORD>(*dword)};
    if (auto* qword = std::get_if<std::uint64_t>(&data)) return {REG_QWORD, EncodeNumber<ULONGLONG>(*qword)};
    std::wstring joined;
    for (const auto& item : std::get<std::vector<std::string>>(data)) {
        joined += Wide(item);
        joined += L'\0';
    }
    // Encode adds the list's closing NUL.
    return {REG_MULTI_SZ, Encode(joined)};
}

std::optional<std::string> TextOf(const RawValue& value) {
    std::wstring_view chars = Chars(value.Bytes);
    std::wstring text(chars.substr(0, chars.find(L'\0')));
    if (value.Type == REG_EXPAND_SZ) {
        DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
        if (needed == 0) return std::nullopt;
        std::wstring expanded(needed, L'\0');
        ExpandEnvironmentStringsW(text.c_str(), expanded.data(), needed);
        text.assign(expanded.c_str());
    }
    return Narrow(text);
}

std::vector<std::string> ItemsOf(const RawValue& value) {
    std::vector<std::string> items;
    std::wstring_view chars = Chars(value.Bytes);
    // The list ends at an empty item (two NULs in a row) or at the end of the data.
    while (!chars.empty()) {
        size_t end = chars.find(L'\0');
        std::wstring_view item = chars.substr(0, end);
        if (item.empty()) break;
        items.push_back(Narrow(item));
        if (end == std::wstring_view::npos) break;
        chars.remove_prefix(end + 1);
    }
    return items;
}

template <class T>
std::optional<RegistryData> NumberOf(const RawValue& value) {
    if (value.Bytes.size() != sizeof(T)) return std::nullopt;
    T number = 0;
    memcpy(&number, value.Bytes.data(), sizeof number);
    return RegistryData(std::in_place_type<T>, number);
}

constexpr REGSAM ReadAccess = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS;
constexpr REGSAM ChangeAccess = ReadAccess | KEY_CREATE_SUB_KEY;

// Creates the key `name` below `under` (the key's path is `path`) and writes the values, as
// Registry::Write says.
void WriteKey(HKEY under, const std::string& name, const std::string& path, const std::vector<RegistryValue>& values,
              const std::string& keyClass) {
    UniqueKey parent;
    std::string leaf = name;
    if (!keyClass.empty()) {
        // Created in the same call, missing parents would take the class too (Wine 8 gives it
        // them). A parent that exists is only opened: Wine 8 clears the class of a key created again.
        auto [parentName, leafName] = SplitLeaf(name);
        if (!parentName.empty()) {
            std::string parentPath = path.substr(0, path.size() - leafName.size() - 1);
            parent = OpenKey(under, parentName, parentPath, KEY_CREATE_SUB_KEY);
            if (!parent) parent = CreateKey(under, parentName, parentPath, {}, KEY_CREATE_SUB_KEY);
            under = parent.get();
            leaf = leafName;
        }
    }
    UniqueKey key = CreateKey(under, leaf, path, keyClass, KEY_SET_VALUE);
    for (const auto& value : values) {
        auto [type, bytes] = Encode(value.Data);
        LSTATUS status = RegSetValueExW(key.get(), Wide(value.Name).c_str(), 0, type, bytes.data(),
                                        static_cast<DWORD>(bytes.size()));
        if (status != ERROR_SUCCESS) Throw("Could not write " + value.Name + " of", path, status);
    }
}

// Deletes what is below the open key, one subkey tree after another. RegDeleteTreeW does not say
// in which order a key's values and the key itself go: it is given only what is below the key.
void DeleteBelow(HKEY key, const std::string& path) {
    std::wstring below(MaxKeyNameLength + 1, L'\0');
    for (;;) {
        DWORD length = static_cast<DWORD>(below.size());
        LSTATUS status = RegEnumKeyExW(key, 0, below.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS || status == ERROR_KEY_DELETED) return;
        if (status != ERROR_SUCCESS) Throw("Could not list", path, status);
        status = RegDeleteTreeW(key, below.c_str());
        if (status != ERROR_SUCCESS && !IsGone(status))
            Throw("Could not delete", path + "\\" + Narrow(std::wstring_view(below.data(), length)), status);
    }
}

// Deletes the key `name` below `under` (its path is `path`) as Registry::DeleteTree says.
void DeleteKeyTree(HKEY under, const std::string& name, const std::string& path) {
    std::wstring wideName = Wide(name);
    // A key with nothing below it goes in this one call, whole with its values; one with keys
    // below it is refused as a denied access is, and is emptied first.
    LSTATUS status = RegDeleteKeyW(under, wideName.c_str());
    if (status == ERROR_SUCCESS || IsGone(status)) return;
    if (status != ERROR_ACCESS_DENIED) Throw("Could not delete", path, status);
    UniqueKey key = OpenKey(under, name, path, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE);
    if (!key) return;
    DeleteBelow(key.get(), path);
    status = RegDeleteKeyW(under, wideName.c_str());
    if (status != ERROR_SUCCESS && !IsGone(status)) Throw("Could not delete", path, status);
}

// What NtDeleteKey answers (ntstatus.h, which cannot join windows.h's own codes here).
constexpr NTSTATUS AccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS CannotDelete = static_cast<NTSTATUS>(0xC0000121);
constexpr NTSTATUS KeyDeleted = static_cast<NTSTATUS>(0xC000017C);

// The key was deleted, now or by anyone since it was opened.
bool IsDeleted(NTSTATUS status) { return status >= 0 || status == KeyDeleted; }

// Deletes the open key itself, whose path is `path`, as RegistryKey::Delete says: the key goes in
// one request when nothing is below it, else once what is below it has gone.
void DeleteOpenKey(HKEY key, const std::string& path) {
    NTSTATUS status = NtDeleteKey(key);
    if (IsDeleted(status)) return;
    // Keys below it: Windows refuses with STATUS_CANNOT_DELETE, Wine 8 as a denied access.
    if (status == CannotDelete || status == AccessDenied) {
        DeleteBelow(key, path);
        status = NtDeleteKey(key);
        if (IsDeleted(status)) return;
    }
    Throw("Could not delete", path, static_cast<LSTATUS>(RtlNtStatusToDosError(status)));
}

// The subkeys of the key, with their classes when asked for; one request of the system a subkey.
std::vector<RegistrySubkey> List(HKEY key, const std::string& path, bool withClasses) {
    std::vector<RegistrySubkey> subkeys;
    DWORD longest = 0, longestClass = 0;
    LSTATUS status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, &longest, &longestClass, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) Throw("Could not list", path, status);
    std::wstring name(longest + 1, L'\0');
    std::wstring keyClass(withClasses ? longestClass + 1 : 0, L'\0');
    DWORD index = 0;
    for (;;) {
        DWORD length = static_cast<DWORD>(name.size());
        DWORD classLength = static_cast<DWORD>(keyClass.size());
        status = RegEnumKeyExW(key, index, name.data(), &length, nullptr, withClasses ? keyClass.data() : nullptr,
                               withClasses ? &classLength : nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status == ERROR_MORE_DATA) {
            // A longer name or class was added while listing: grow and read this index again.
            name.resize(name.size() * 2);
            keyClass.resize(keyClass.size() * 2);
            continue;
        }
        if (status != ERROR_SUCCESS) Throw("Could not list", path, status);
        RegistrySubkey subkey{Narrow(std::wstring_view(name.data(), length)), {}};
        // As with Class, Wine 8 may count a class's NUL.
        if (withClasses) {
            std::wstring_view text(keyClass.data(), classLength);
            subkey.Class = Narrow(text.substr(0, text.find(L'\0')));
        }
        subkeys.push_back(std::move(subkey));
        ++index;
    }
    return subkeys;
}

}  // namespace

struct RegistryKey::Handle {
    UniqueKey Key;
    std::string Path;
};

RegistryKey::RegistryKey(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::~RegistryKey() = default;

std::optional<RegistryKey> RegistryKey::Open(const std::string& path) {
    UniqueKey key = OpenKey(path, ReadAccess);
    if (!key) return std::nullopt;
    return RegistryKey(std::make_unique<Handle>(Handle{std::move(key), path}));
}

std::optional<RegistryKey> RegistryKey::OpenForChanges(const std::string& path) {
    UniqueKey key;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), 0, ChangeAccess, key.put());
    // Refused the creating, the key still serves to read and to delete what is below it.
    if (status == ERROR_ACCESS_DENIED) return Open(path);
    if (IsMissing(status)) return std::nullopt;
    if (status != ERROR_SUCCESS) Throw("Could not open", path, status);
    return RegistryKey(std::make_unique<Handle>(Handle{std::move(key), path}));
}

RegistryKey RegistryKey::Create(const std::string& path) {
    // Opened first: Wine 8 clears the class of a key created again.
    if (auto key = OpenForChanges(path)) return std::move(*key);
    UniqueKey key = CreateKey(HKEY_LOCAL_MACHINE, path, path, {}, ChangeAccess);
    return RegistryKey(std::make_unique<Handle>(Handle{std::move(key), path}));
}

std::optional<RegistryKey> RegistryKey::OpenSubkey(const std::string& name) const {
    std::string path = handle_->Path + "\\" + name;
    UniqueKey key = OpenKey(handle_->Key.get(), name, path, ReadAccess);
    if (!key) return std::nullopt;
    return RegistryKey(std::make_unique<Handle>(Handle{std::move(key), std::move(path)}));
}

std::optional<RegistryKey> RegistryKey::OpenSubkeyToDelete(const std::string& name) const {
    std::string path = handle_->Path + "\\" + name;
    UniqueKey key;
    LSTATUS status = RegOpenKeyExW(handle_->Key.get(), Wide(name).c_str(), 0, ReadAccess | DELETE, key.put());
    // Refused the deleting, the key still serves to read; a deletion through it fails.
    if (status == ERROR_ACCESS_DENIED) return OpenSubkey(name);
    if (IsMissing(status)) return std::nullopt;
    if (status != ERROR_SUCCESS) Throw("Could not open", path, status);
    return RegistryKey(std::make_unique<Handle>(Handle{std::move(key), std::move(path)}));
}

void RegistryKey::Write(const std::string& name, const std::vector<RegistryValue>& values,
                        const std::string& keyClass) const {
    WriteKey(handle_->Key.get(), name, handle_->Path + "\\" + name, values, keyClass);
}

void RegistryKey::Delete() const { DeleteOpenKey(handle_->Key.get(), handle_->Path); }

const std::string& RegistryKey::Path() const { return handle_->Path; }

std::optional<RegistryData> RegistryKey::Read(const std::string& name) const {
    auto value = Query(handle_->Key.get(), handle_->Path, name);
    if (!value) return std::nullopt;
    switch (value->Type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            if (auto text = TextOf(*value)) return RegistryData(std::move(*text));
            return std::nullopt;
        case REG_DWORD: return NumberOf<std::uint32_t>(*value);
        case REG_QWORD: return NumberOf<std::uint64_t>(*value);
        case REG_MULTI_SZ: return RegistryData(ItemsOf(*value));
        default: return std::nullopt;
    }
}

std::string RegistryKey::Class() const {
    DWORD size = 64;
    for (;;) {
        std::wstring buffer(size, L'\0');
        DWORD length = size;
        LSTATUS status = RegQueryInfoKeyW(handle_->Key.get(), buffer.data(), &length, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
        // Wine 8 counts the class's NUL in its length once it has read the key back from its files.
        if (status == ERROR_SUCCESS) {
            std::wstring_view text(buffer.data(), length);
            return Narrow(text.substr(0, text.find(L'\0')));
        }
        // A buffer too small gives the class's length without its NUL: Windows says so with
        // ERROR_MORE_DATA, Wine with ERROR_INSUFFICIENT_BUFFER.
        if (status != ERROR_MORE_DATA && status != ERROR_INSUFFICIENT_BUFFER)
            Throw("Could not read the class of", handle_->Path, status);
        size = std::max<DWORD>(length + 1, size * 2);
    }
}

std::vector<std::string> RegistryKey::SubkeyNames() const {
    std::vector<std::string> names;
    for (auto& subkey : List(handle_->Key.get(), handle_->Path, false)) names.push_back(std::move(subkey.Name));
    return names;
}

std::vector<RegistrySubkey> RegistryKey::Subkeys() const { return List(handle_->Key.get(), handle_->Path, true); }

// The key's own handle, opened for notification only, and the event its notification sets.
struct RegistryWatch::State {
    Windows::UniqueHandle Changed;
    UniqueKey Key;  // closed first, ending the notification before its event goes
};

RegistryWatch::RegistryWatch() noexcept = default;
RegistryWatch::RegistryWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
RegistryWatch::RegistryWatch(RegistryWatch&&) noexcept = default;
RegistryWatch& RegistryWatch::operator=(RegistryWatch&&) noexcept = default;
RegistryWatch::~RegistryWatch() = default;

RegistryWatch RegistryWatch::Start(const std::string& path) {
    auto state = std::make_unique<State>();
    // A handle of its own, opened afresh: a handle to a key deleted meanwhile cannot be watched.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), 0, KEY_NOTIFY, state->Key.put()) != ERROR_SUCCESS)
        return {};
    state->Changed.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!state->Changed) return {};
    // Thread-agnostic: the watch outlives the thread that set it up (a pipe command's, say).
    constexpr DWORD Filter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_THREAD_AGNOSTIC;
    if (RegNotifyChangeKeyValue(state->Key.get(), TRUE, Filter, state->Changed.get(), TRUE) != ERROR_SUCCESS) return {};
    return RegistryWatch(std::move(state));
}

bool RegistryWatch::Unchanged() const {
    return state_ && WaitForSingleObject(state_->Changed.get(), 0) == WAIT_TIMEOUT;
}

namespace Registry {

void Write(const std::string& path, const std::vector<RegistryValue>& values, const std::string& keyClass) {
    WriteKey(HKEY_LOCAL_MACHINE, path, path, values, keyClass);
}

bool DeleteValue(const std::string& path, const std::string& name) {
    UniqueKey key = OpenKey(path, KEY_SET_VALUE);
    if (!key) return false;
    LSTATUS status = RegDeleteValueW(key.get(), Wide(name).c_str());
    if (status == ERROR_SUCCESS) return true;
    if (IsMissing(status)) return false;
    Throw("Could not delete " + name + " of", path, status);
}

void DeleteTree(const std::string& path) { DeleteKeyTree(HKEY_LOCAL_MACHINE, path, path); }

}  // namespace Registry

}  // namespace Veridane::Os
