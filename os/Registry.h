#pragma once
// Values under the local machine's registry root. Paths are key paths below HKEY_LOCAL_MACHINE
// ("SOFTWARE\Veridane"); names of keys and values are compared without regard to case, as
// Windows does. A value of another kind than the one asked for reads as missing.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace Veridane::Os {

// A registry failure other than a missing key or value (access denied and the like).
class RegistryError : public std::runtime_error {
public:
    RegistryError(const std::string& message, std::uint32_t code) : std::runtime_error(message), code_(code) {}
    std::uint32_t Code() const { return code_; }

private:
    std::uint32_t code_;
};

// REG_SZ, REG_DWORD, REG_QWORD, REG_MULTI_SZ. Text is also read from REG_EXPAND_SZ, with its
// environment references expanded.
using RegistryData = std::variant<std::string, std::uint32_t, std::uint64_t, std::vector<std::string>>;

struct RegistryValue {
    std::string Name;
    RegistryData Data;
};

// A subkey as the listing of its parent gives it.
struct RegistrySubkey {
    std::string Name;
    std::string Class;  // empty when it has none
    friend bool operator==(const RegistrySubkey&, const RegistrySubkey&) = default;
};

// An open key, for reading several values and subkeys through one open instead of one open per
// value, and for changing its subkeys or deleting itself without finding the key by its path
// again. Reads and changes follow the rules of the Registry functions below. The key is the one
// that was opened: once deleted, by anyone, every read and change through it fails (deleting it
// again does nothing, as nothing can be left), even when a key of the same path is made again.
class RegistryKey {
public:
    // None when the key is missing; other failures throw RegistryError.
    [[nodiscard]] static std::optional<RegistryKey> Open(const std::string& path);
    // Opened for reading and for creating subkeys (Write); none when the key is missing. Where
    // the system refuses the creating, it is opened for reading alone, and a Write through it
    // fails; deleting a subkey asks nothing of its parent.
    [[nodiscard]] static std::optional<RegistryKey> OpenForChanges(const std::string& path);
    // As OpenForChanges, creating the key and its missing parents, without a class, when it is
    // missing.
    [[nodiscard]] static RegistryKey Create(const std::string& path);

    RegistryKey(RegistryKey&&) noexcept;
    RegistryKey& operator=(RegistryKey&&) noexcept;
    ~RegistryKey();

    // A subkey opened through this key; none when it is missing.
    [[nodiscard]] std::optional<RegistryKey> OpenSubkey(const std::string& name) const;
    // The same, opened also to be deleted through itself (Delete). Where the system refuses the
    // deleting, it is opened for reading alone, and Delete through it fails.
    [[nodiscard]] std::optional<RegistryKey> OpenSubkeyToDelete(const std::string& name) const;
    // The names of the subkeys in the registry's order.
    [[nodiscard]] std::vector<std::string> SubkeyNames() const;
    // The subkeys with their classes, in the same order and as many requests of the system.
    [[nodiscard]] std::vector<RegistrySubkey> Subkeys() const;

    // The value in whichever of the kinds above it has; none when it is missing or of another kind.
    [[nodiscard]] std::optional<RegistryData> Read(const std::string& name) const;
    [[nodiscard]] std::optional<std::string> ReadString(const std::string& name) const;
    [[nodiscard]] std::optional<std::uint32_t> ReadDword(const std::string& name) const;
    [[nodiscard]] std::optional<std::uint64_t> ReadQword(const std::string& name) const;
    [[nodiscard]] std::optional<std::vector<std::string>> ReadMultiString(const std::string& name) const;
    // The class the key was created with (see Registry::Write); empty when it has none.
    [[nodiscard]] std::string Class() const;

    // Registry::Write for the subkey `name` of this key, through it.
    void Write(const std::string& name, const std::vector<RegistryValue>& values,
               const std::string& keyClass = {}) const;
    // Deletes this key with everything under it, as Registry::DeleteTree does by the path, but
    // through this key, which must have been opened to be deleted: a key with nothing below it
    // goes in one request of the system. A key already deleted is no error; one made since at
    // its path is another key, and stays.
    void Delete() const;

    const std::string& Path() const;

private:
    struct Handle;
    explicit RegistryKey(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

// Whether anything changed in a key or below it since the watch began: a value written or
// deleted, a subkey added or removed, by any program, this one included. A watch that could not
// be set up (the key is missing, or the system refused) never says unchanged, so a caller that
// trusts it only when it says so falls back to reading.
class RegistryWatch {
public:
    // A watch that cannot tell.
    RegistryWatch() noexcept;
    // Never throws a registry failure: a watch that cannot be set up cannot tell.
    [[nodiscard]] static RegistryWatch Start(const std::string& path);

    RegistryWatch(RegistryWatch&&) noexcept;
    RegistryWatch& operator=(RegistryWatch&&) noexcept;
    ~RegistryWatch();

    // True only while the watch is set up and nothing under the key has changed since it began.
    [[nodiscard]] bool Unchanged() const;

private:
    struct State;
    explicit RegistryWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

namespace Registry {

[[nodiscard]] bool KeyExists(const std::string& path);

// Each gives none when the key or the value is missing or the value is of another kind;
// other failures throw RegistryError.
[[nodiscard]] std::optional<std::string> ReadString(const std::string& path, const std::string& name);
[[nodiscard]] std::optional<std::uint32_t> ReadDword(const std::string& path, const std::string& name);
[[nodiscard]] std::optional<std::uint64_t> ReadQword(const std::string& path, const std::string& name);
[[nodiscard]] std::optional<std::vector<std::string>> ReadMultiString(const std::string& path, const std::string& name);

// The names of the key's subkeys in the registry's order; empty when the key is missing.
[[nodiscard]] std::vector<std::string> SubkeyNames(const std::string& path);

// Creates the key (and its missing parents) and writes the values one at a time, in the order
// given. A key this call creates gets the class in the same step that creates it, so the key
// never exists without it; its parents get none. Windows keeps that class for good, but Wine 8
// replaces it at the next Write to the key (and clears it at one without a class): let it mark a
// key only until the key's first values can.
void Write(const std::string& path, const std::vector<RegistryValue>& values, const std::string& keyClass = {});
// True when the value existed and was deleted; false when the key or the value was missing.
bool DeleteValue(const std::string& path, const std::string& name);
// Deletes the key with everything under it; a missing key is not an error. What is below the
// key goes first, and the key last, with all its values in one step: a deletion cut short
// leaves the key with every value it had, or no key.
void DeleteTree(const std::string& path);

}  // namespace Registry

}  // namespace Veridane::Os
