#pragma once
// Files and folders. Paths are UTF-8; the separator is the platform's own.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/DateTime.h"

namespace Veridane::Os {

class FileError : public std::runtime_error {
public:
    FileError(const std::string& message, bool notFound = false)
        : std::runtime_error(message), notFound_(notFound) {}
    // The file or a folder on its path does not exist.
    bool NotFound() const { return notFound_; }

private:
    bool notFound_;
};

// The file's permissions refuse the access (or the path is a folder), as opposed to a
// failure of the disk or the path.
class FileAccessDenied : public FileError {
public:
    using FileError::FileError;
};

namespace Files {

std::string Join(std::string_view folder, std::string_view name);
// The folder part of a path; empty when it has none.
std::string Parent(std::string_view path);
// The path made absolute against the current folder, with "." and ".." resolved the
// platform's way; none when it cannot be. The file need not exist.
std::optional<std::string> FullPath(const std::string& path);

// What stands at a path, its last part not followed. A symbolic link, a junction or any other
// reparse point is a link, and so is a file with more than one name (a hard link): what either
// leads to is somebody else's file, which a write or a change of its list would reach.
enum class ItemKind { Missing, File, Folder, Link };
struct FolderItem {
    std::string Name;
    ItemKind Kind;
};

// Throws FileError when the path cannot be looked at.
ItemKind KindOf(const std::string& path);
// The names directly in the folder, "." and ".." left out. Throws FileError (NotFound for a
// missing folder).
std::vector<std::string> Names(const std::string& folder);
// The same with what each is; one gone meanwhile is left out.
std::vector<FolderItem> Items(const std::string& folder);
// Removes the link itself, never what it leads to (of a file with more names, only this one).
// Throws FileError, also when what stands there is no link.
void RemoveLink(const std::string& path);

// The whole file's bytes. Throws FileError (NotFound when it or its folder is missing), or
// FileAccessDenied when the file's permissions refuse reading it.
std::string ReadAll(const std::string& path);
// The writes never go through a link at the path: they refuse it (FileError) and leave what it
// leads to as it was.
// Creates or truncates the file and writes the bytes. Throws FileError.
void WriteAll(const std::string& path, std::string_view bytes);
// Appends to the file, creating it when missing. Throws FileError.
void Append(const std::string& path, std::string_view bytes);
// Moves `from` onto `to`, replacing an existing file; a link at either path is moved or replaced
// itself, never followed. Throws FileError.
void Replace(const std::string& from, const std::string& to);
// Creates the folder and any missing parents; an existing folder is fine. Throws FileError.
void CreateDirectories(const std::string& path);

bool Exists(const std::string& path);
std::optional<std::uint64_t> Size(const std::string& path);
std::optional<Base::DateTimeOffset> LastWriteTimeUtc(const std::string& path);
// Sets the file's last-write time to now, as a write would; false when that failed, and for a
// link in the file's place, which is left as it is.
bool TouchLastWriteTime(const std::string& path);

// The names of the files directly in the folder, folders left out; none for a missing folder.
// Throws FileError when the folder cannot be read.
std::vector<std::string> FileNames(const std::string& folder);

// Deletes the file, or a link in its place itself; the reason when it is still there (a missing
// file is no failure).
[[nodiscard]] std::optional<std::string> Remove(const std::string& path);
// These never throw; they report whether the item is gone.
bool Delete(const std::string& path);
// A link in the tree, or at the path, is removed itself; what it leads to stays.
bool DeleteTree(const std::string& path);
bool RemoveEmptyDirectory(const std::string& path);

}  // namespace Files

namespace Environment {
// The variable's value, none when it is not set.
std::optional<std::string> Get(const std::string& name);
}

namespace KnownFolders {
// The machine-wide application-data folder (ProgramData).
std::string CommonAppData();
// The user's local application-data folder.
std::string LocalAppData();
}  // namespace KnownFolders

}  // namespace Veridane::Os
