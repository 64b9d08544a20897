/*
 * Models Windows owners and access lists for real files in tests. Descriptors are kept in one
 * process-wide map keyed by lstat's (device, inode) pair and guarded by one mutex, so a renamed
 * item keeps its list. Describe answers for an item nobody stored by building a LocalSystem-owned,
 * inheriting descriptor from what its parent's descriptor passes down, recursing up to the root.
 * Restrict and Inherit write through Store, which rejects missing items, links and items marked by
 * FailChanges. The simulated Set and Sddl move descriptors in and out as SDDL text through Parse
 * and Text, and Reset empties both the map and the failing set.
 */
#include "os/FileSecurity.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "os/Files.h"
#include "os/simulated/SimulatedFileSecurity.h"

namespace Veridane::Os {

namespace {

// One access entry; the two object-type fields of SDDL are not kept.
struct Entry {
    std::string Type;
    std::string Flags;
    std::string Rights;
    std::string Account;
};

struct Descriptor {
    std::string Owner;
    // "P" protected, "AI" inheriting.
    std::string Control;
    std::vector<Entry> Entries;
};

using Identity = std::pair<dev_t, ino_t>;

// Guards known and failing; Describe relies on the caller already holding it.
std::mutex lock;
std::map<Identity, Descriptor> known;
std::set<Identity> failing;

// lstat gives a link its own identity, separate from its target's.
std::optional<Identity> IdentityOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

// Steps two characters at a time, so in "OICIID" the flag "CI" is found at offset 2; an odd
// trailing character is never compared.
bool Has(std::string_view flags, std::string_view flag) {
    for (size_t i = 0; i + 1 < flags.size(); i += 2)
        if (flags.substr(i, 2) == flag) return true;
    return false;
}

// What a folder's entries pass on to a new sub-folder or file, as Windows passes them.
std::vector<Entry> InheritedFrom(const std::vector<Entry>& entries, bool folder) {
    std::vector<Entry> inherited;
    for (const Entry& entry : entries) {
        bool objects = Has(entry.Flags, "OI"), containers = Has(entry.Flags, "CI");
        // A sub-folder receives entries carrying CI, and a file receives entries carrying OI.
        if (folder ? !containers : !objects) continue;
        // Example: an "OICI" entry passes "OICIID" to a folder and "ID" to a file, and a "CI"
        // entry passes "CIID" to a folder.
        std::string flags = folder ? std::string(objects ? "OI" : "") + "CIID" : "ID";
        inherited.push_back({entry.Type, flags, entry.Rights, entry.Account});
    }
    return inherited;
}

// With the lock held.
Descriptor Describe(const std::string& path) {
    // A stored descriptor wins; an item lstat cannot see falls through to its parent.
    if (auto identity = IdentityOf(path)) {
        if (auto found = known.find(*identity); found != known.end()) return found->second;
    }
    std::string parent = Files::Parent(path);
    std::vector<Entry> inherited;
    // Recursion ends when Parent returns empty or the path itself; it runs with the non-recursive
    // lock already held, so no lower level locks again.
    if (!parent.empty() && parent != path)
        inherited = InheritedFrom(Describe(parent).Entries, Files::KindOf(path) == Files::ItemKind::Folder);
    return {"SY", "AI", std::move(inherited)};
}

std::string AccountName(FileSecurity::WellKnownAccount account) {
    // Any account other than LocalSystem is written as "BA".
    return account == FileSecurity::WellKnownAccount::LocalSystem ? "SY" : "BA";
}

std::vector<Entry> OwnEntries(const std::vector<FileSecurity::WellKnownAccount>& accounts) {
    std::vector<Entry> entries;
    // Each account gets an allow entry with full access that both files and sub-folders inherit.
    for (auto account : accounts) entries.push_back({"A", "OICI", "FA", AccountName(account)});
    return entries;
}

// Keeps the descriptor for the item, which must be a real file or folder.
void Store(const std::string& path, Descriptor descriptor) {
    Files::ItemKind kind = Files::KindOf(path);
    if (kind == Files::ItemKind::Missing) throw FileError("'" + path + "' does not exist", true);
    if (kind == Files::ItemKind::Link) throw FileError("'" + path + "' is a link, whose list is not changed");
    Identity identity = *IdentityOf(path);
    // The existence and link checks touch the filesystem before the lock is taken; the failing set
    // is checked only under it.
    std::lock_guard guard(lock);
    if (failing.count(identity)) throw FileError("Could not set the access list of '" + path + "': not supported");
    known[identity] = std::move(descriptor);
}

std::string Text(const Descriptor& descriptor) {
    // Example: owner "SY", control "P" and one entry {A, OICI, FA, SY} give
    // "O:SYD:P(A;OICI;FA;;;SY)", with both object-type fields left empty.
    std::string text = "O:" + descriptor.Owner + "D:" + descriptor.Control;
    for (const Entry& e : descriptor.Entries)
        text += "(" + e.Type + ";" + e.Flags + ";" + e.Rights + ";;;" + e.Account + ")";
    return text;
}

// Empty parts are kept: "a;;b" gives {"a", "", "b"}, and empty text gives one empty part.
std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + 1)
        parts.emplace_back(text.substr(start, at - start));
    parts.emplace_back(text.substr(start));
    return parts;
}

// The owner is the text between "O:" and the first "D:"; the control is everything before the
// first "("; each parenthesised entry must split into six fields, of which the first three and the
// last are kept.
Descriptor Parse(std::string_view sddl) {
    size_t dacl = sddl.find("D:");
    if (!sddl.starts_with("O:") || dacl == std::string_view::npos) throw std::invalid_argument(std::string(sddl));
    Descriptor descriptor;
    descriptor.Owner = std::string(sddl.substr(2, dacl - 2));
    std::string_view rest = sddl.substr(dacl + 2);
    size_t first = rest.find('(');
    descriptor.Control = std::string(rest.substr(0, first));
    for (size_t open = first; open != std::string_view::npos; open = rest.find('(', open + 1)) {
        std::vector<std::string> fields = Split(rest.substr(open + 1, rest.find(')', open) - open - 1), ';');
        if (fields.size() != 6) throw std::invalid_argument(std::string(sddl));
        descriptor.Entries.push_back({fields[0], fields[1], fields[2], fields[5]});
    }
    return descriptor;
}

}  // namespace

namespace FileSecurity {

// The items to mark are collected before CreateDirectories runs, because afterwards none of them
// reads as missing.
void Restrict(const std::string& folder, const std::vector<WellKnownAccount>& accounts) {
    // The missing parents are made with the same list.
    std::vector<std::string> made = {folder};
    for (std::string at = folder; Files::KindOf(at) == Files::ItemKind::Missing;) {
        std::string parent = Files::Parent(at);
        if (parent.empty() || parent == at) break;
        made.push_back(at = parent);
    }
    Files::CreateDirectories(folder);
    // Store throws at the first item it refuses, and the items stored before it keep their new
    // lists.
    for (const std::string& item : made) Store(item, {"SY", "P", OwnEntries(accounts)});
}

void Inherit(const std::string& path, const std::vector<WellKnownAccount>& accounts) {
    bool folder = Files::KindOf(path) == Files::ItemKind::Folder;
    // The entries are what a folder holding the accounts' OICI entries would pass down, so a file
    // gets them flagged "ID" and a folder "OICIID".
    Store(path, {"SY", "AI", InheritedFrom(OwnEntries(accounts), folder)});
}

}  // namespace FileSecurity

namespace Simulated::SimulatedFileSecurity {

void Reset() {
    std::lock_guard guard(lock);
    known.clear();
    failing.clear();
}

// Unlike Store, this accepts links and items marked as failing; invalid SDDL throws
// std::invalid_argument before anything is stored.
void Set(const std::string& path, const std::string& sddl) {
    auto identity = IdentityOf(path);
    if (!identity) throw FileError("'" + path + "' does not exist", true);
    std::lock_guard guard(lock);
    known[*identity] = Parse(sddl);
}

std::string Sddl(const std::string& path) {
    std::lock_guard guard(lock);
    // An item that was never stored is described on the fly, and nothing is saved for it.
    return Text(Describe(path));
}

void FailChanges(const std::string& path) {
    auto identity = IdentityOf(path);
    if (!identity) throw FileError("'" + path + "' does not exist", true);
    std::lock_guard guard(lock);
    // Only Store consults this set, so Set still changes a marked item.
    failing.insert(*identity);
}

}  // namespace Simulated::SimulatedFileSecurity

}  // namespace Veridane::Os
