/*
 * Typed reads of registry values, through an open RegistryKey or by path. Each read by path opens
 * the key for that call alone. Every read takes the untyped value and keeps it only when it holds
 * the type asked for, so a value of another kind reads as none, just as a missing one does.
 */
#include "os/Registry.h"

namespace Veridane::Os {

namespace {

// std::get_if picks the alternative without throwing; moving from the by-value copy avoids copying
// a string or list again.
template <class T>
std::optional<T> As(std::optional<RegistryData> data) {
    if (!data) return std::nullopt;
    if (auto* typed = std::get_if<T>(&*data)) return std::move(*typed);
    return std::nullopt;
}

// A missing key gives none, while the other failures of Open propagate as the RegistryError it
// throws.
template <class T>
std::optional<T> ReadOnce(const std::string& path, const std::string& name) {
    auto key = RegistryKey::Open(path);
    if (!key) return std::nullopt;
    return As<T>(key->Read(name));
}

}  // namespace

std::optional<std::string> RegistryKey::ReadString(const std::string& name) const { return As<std::string>(Read(name)); }

std::optional<std::uint32_t> RegistryKey::ReadDword(const std::string& name) const {
    return As<std::uint32_t>(Read(name));
}

std::optional<std::uint64_t> RegistryKey::ReadQword(const std::string& name) const {
    return As<std::uint64_t>(Read(name));
}

std::optional<std::vector<std::string>> RegistryKey::ReadMultiString(const std::string& name) const {
    return As<std::vector<std::string>>(Read(name));
}

namespace Registry {

// Only a missing key gives false; other failures throw rather than read as absence.
bool KeyExists(const std::string& path) { return RegistryKey::Open(path).has_value(); }

std::optional<std::string> ReadString(const std::string& path, const std::string& name) {
    return ReadOnce<std::string>(path, name);
}

std::optional<std::uint32_t> ReadDword(const std::string& path, const std::string& name) {
    return ReadOnce<std::uint32_t>(path, name);
}

std::optional<std::uint64_t> ReadQword(const std::string& path, const std::string& name) {
    return ReadOnce<std::uint64_t>(path, name);
}

std::optional<std::vector<std::string>> ReadMultiString(const std::string& path, const std::string& name) {
    return ReadOnce<std::vector<std::string>>(path, name);
}

std::vector<std::string> SubkeyNames(const std::string& path) {
    auto key = RegistryKey::Open(path);
    return key ? key->SubkeyNames() : std::vector<std::string>{};
}

}  // namespace Registry

}  // namespace Veridane::Os
