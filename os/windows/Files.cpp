/*
 * Implements the file, environment and known-folder helpers on Win32, converting each path between
 * std::string and the wide strings the API takes. Most failures throw: FileAccessDenied for access
 * denied, and otherwise FileError flagged as not found for a missing file, path or network path.
 * The checks and deletions report failure through their return values instead. An item counts as a
 * link when its reparse attribute is set or when a handle of the item itself says so. The
 * operations that must not follow a link work through such a handle. Writes open files through
 * OpenOwnFile; reads use plain CreateFileW.
 */
#include "os/Files.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <vector>

#include "os/windows/OwnFile.h"
#include "os/windows/OwnershipPrivileges.h"
#include "os/windows/Unique.h"
#include "os/windows/Wide.h"

namespace Veridane::Os {

namespace {

using Windows::Narrow;
using Windows::UniqueFile;
using Windows::Wide;

// A path with characters no name may hold (ERROR_INVALID_NAME) is not a missing file: it is a
// mistake worth a warning.
bool IsNotFound(DWORD error) {
    // An unreachable network path counts as missing as well.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_BAD_NETPATH;
}

[[noreturn]] void Throw(const std::string& what, const std::string& path, DWORD error) {
    std::string message = what + " '" + path + "': " + Windows::ErrorText(error);
    if (error == ERROR_ACCESS_DENIED) throw FileAccessDenied(message);
    throw FileError(message, IsNotFound(error));
}

void WriteHandle(HANDLE file, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        // Each WriteFile call takes at most 2^30 bytes and may take fewer; the loop repeats until
        // no bytes remain.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) Throw("Could not write", path, GetLastError());
        bytes.remove_prefix(written);
    }
}

std::string KnownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::string result;
    if (SUCCEEDED(hr) && path) result = Narrow(path);
    // The returned string is freed whether or not the call succeeded; CoTaskMemFree accepts null.
    CoTaskMemFree(path);
    if (!SUCCEEDED(hr)) throw FileError("The known folder could not be found: " + Windows::ErrorText(hr));
    return result;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

namespace Files {

std::string Join(std::string_view folder, std::string_view name) {
    std::string path(folder);
    // A separator is added only when the folder lacks one. For example, "C:\data" and "C:\data\"
    // joined with "a.txt" both give "C:\data\a.txt"; an empty folder gives the name alone.
    if (!path.empty() && !IsSeparator(path.back())) path += '\\';
    path += name;
    return path;
}

std::string Parent(std::string_view path) {
    auto slash = path.find_last_of("\\/");
    // A bare name has no parent and yields an empty string.
    if (slash == std::string_view::npos) return {};
    // Keep the root of "C:\" and "\".
    if (slash == 0 || (slash == 2 && path[1] == ':')) return std::string(path.substr(0, slash + 1));
    // For example, "C:\data\a.txt" gives "C:\data", "C:\data" gives "C:\", and "C:\" gives "C:\"
    // again, which is what ends recursive callers.
    return std::string(path.substr(0, slash));
}

std::optional<std::string> FullPath(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::wstring wide = Wide(path);
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        // A 300-character result with the 260-character buffer returns 301. The buffer is then
        // resized to 301, and the next call returns 300, which fits.
        DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) return std::nullopt;
        // On success the length excludes the terminator; a buffer too small gets the size it needs with it.
        if (length < full.size()) {
            full.resize(length);
            return Narrow(full);
        }
        full.assign(length, L'\0');
    }
}

ItemKind KindOf(const std::string& path) {
    std::wstring wide = Wide(path);
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        if (IsNotFound(error)) return ItemKind::Missing;
        Throw("Could not look at", path, error);
    }
    // A reparse point of any kind counts as a link here, before the item is opened.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return ItemKind::Link;
    // Only the item itself tells how many names it has.
    UniqueFile item(Windows::OpenItself(wide, FILE_READ_ATTRIBUTES));
    // If the item cannot be opened, its attributes alone decide its kind.
    if (item && Windows::IsLink(item.get())) return ItemKind::Link;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ItemKind::Folder : ItemKind::File;
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    // The pattern matches every entry of the folder; "." and ".." are dropped below.
    Windows::UniqueFind find(FindFirstFileW((Wide(folder) + L"\\*").c_str(), &found));
    if (!find) {
        DWORD error = GetLastError();
        // A first call that finds nothing gives an empty list rather than an error.
        if (error == ERROR_NO_MORE_FILES) return names;
        Throw("Could not list", folder, error);
    }
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(Narrow(name));
    } while (FindNextFileW(find.get(), &found));
    // FindNextFileW ends with ERROR_NO_MORE_FILES; any other error means the listing stopped
    // early, so it throws.
    DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES) Throw("Could not list", folder, error);
    return names;
}

void RemoveLink(const std::string& path) {
    Windows::OwnershipPrivileges privileges;
    UniqueFile link(Windows::OpenItself(Wide(path), DELETE | FILE_READ_ATTRIBUTES));
    if (!link) Throw("Could not remove the link", path, GetLastError());
    // A handle opened this way is the link itself where the system makes links; where it went
    // through to what the link leads to instead, deleting would delete that.
    if (!Windows::IsLink(link.get())) throw FileError("'" + path + "' cannot be removed as a link by itself");
    // Marking the open handle for deletion removes the link when the handle closes at the end of
    // the function. Nothing the link leads to is touched.
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!SetFileInformationByHandle(link.get(), FileDispositionInfo, &disposition, sizeof disposition))
        Throw("Could not remove the link", path, GetLastError());
}

std::string ReadAll(const std::string& path) {
    // Read, write and delete sharing let a file that others hold open, even for writing, still be
    // read.
    UniqueFile file(CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) Throw("Could not open", path, GetLastError());
    std::string bytes;
    LARGE_INTEGER size{};
    // The size only sizes the reservation. Reading goes on until ReadFile returns zero bytes, so a
    // size that changes meanwhile does not cut the result short.
    if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) bytes.reserve(static_cast<size_t>(size.QuadPart));
    char buffer[65536];
    while (true) {
        DWORD read = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr)) Throw("Could not read", path, GetLastError());
        if (read == 0) break;
        bytes.append(buffer, read);
    }
    return bytes;
}

void WriteAll(const std::string& path, std::string_view bytes) {
    UniqueFile file = Windows::OpenOwnFile(path, GENERIC_WRITE, FILE_SHARE_READ, true);
    if (!file) Throw("Could not open", path, GetLastError());
    WriteHandle(file.get(), bytes, path);
}

void Append(const std::string& path, std::string_view bytes) {
    // FILE_APPEND_DATA without other write access makes every write land at the current end of the
    // file.
    UniqueFile file = Windows::OpenOwnFile(path, FILE_APPEND_DATA, FILE_SHARE_READ, false);
    if (!file) Throw("Could not open", path, GetLastError());
    WriteHandle(file.get(), bytes, path);
}

void Replace(const std::string& from, const std::string& to) {
    // MOVEFILE_REPLACE_EXISTING lets an existing target be overwritten. Without
    // MOVEFILE_COPY_ALLOWED, a move to another volume fails and throws.
    if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        Throw("Could not move", from, GetLastError());
}

void CreateDirectories(const std::string& path) {
    if (path.empty()) return;
    std::wstring wide = Wide(path);
    DWORD attributes = GetFileAttributesW(wide.c_str());
    // Each level stops at the first folder that exists. For C:\a\b\c with only C:\a present,
    // C:\a\b is created, then C:\a\b\c.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
    std::string parent = Parent(path);
    if (!parent.empty() && parent != path) CreateDirectories(parent);
    if (!CreateDirectoryW(wide.c_str(), nullptr)) {
        DWORD error = GetLastError();
        // ERROR_ALREADY_EXISTS is accepted, so a folder created by someone else in the meantime is
        // not an error.
        if (error != ERROR_ALREADY_EXISTS) Throw("Could not create the folder", path, error);
    }
}

bool Exists(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::optional<std::uint64_t> Size(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    // Missing items, unreadable attributes and folders all give no value.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<Base::DateTimeOffset> LastWriteTimeUtc(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    std::int64_t fileTime = (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                            data.ftLastWriteTime.dwLowDateTime;
    // FILETIME ticks are moved onto the DateTimeOffset epoch, as in Clock.
    return Base::DateTimeOffset::FromUtcTicks(fileTime + Base::DateTimeOffset::FileTimeEpochTicks);
}

bool TouchLastWriteTime(const std::string& path) {
    Windows::UniqueFile file(Windows::OpenItself(Wide(path), FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES));
    // A link, or an item that cannot be opened, is left untouched and reported as false.
    if (!file || Windows::IsLink(file.get())) return false;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // Only the last-write time is set, to the current system time; the creation and access times
    // passed as null keep their values.
    return SetFileTime(file.get(), nullptr, nullptr, &now) != 0;
}

std::optional<std::string> Remove(const std::string& path) {
    if (DeleteFileW(Wide(path).c_str())) return std::nullopt;
    DWORD error = GetLastError();
    // A missing file counts as removed. Other failures come back as error text rather than a
    // throw.
    if (IsNotFound(error)) return std::nullopt;
    return Windows::ErrorText(error);
}

// True when the file is gone, whether it was removed now or was missing already.
bool Delete(const std::string& path) { return !Remove(path); }

bool DeleteTree(const std::string& path) {
    std::wstring wide = Wide(path);
    DWORD attributes = GetFileAttributesW(wide.c_str());
    // A missing path counts as deleted; any other failure to look at it gives false.
    if (attributes == INVALID_FILE_ATTRIBUTES) return IsNotFound(GetLastError());
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // A link to a folder is removed as an empty folder, so nothing in its target is listed or
        // deleted. A file, or a link to a file, is deleted by name.
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(wide.c_str()) != 0;
        return Delete(path);
    }
    bool ok = true;
    WIN32_FIND_DATAW found{};
    Windows::UniqueFind find(FindFirstFileW((wide + L"\\*").c_str(), &found));
    if (find) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            // The recursion runs before the && so that one failure does not stop the rest: every
            // entry is tried, and ok only records that one failed.
            ok = DeleteTree(Join(path, Narrow(name))) && ok;
        } while (FindNextFileW(find.get(), &found));
    }
    find.reset();
    return RemoveDirectoryW(wide.c_str()) != 0 && ok;
}

bool RemoveEmptyDirectory(const std::string& path) { return RemoveDirectoryW(Wide(path).c_str()) != 0; }

}  // namespace Files

namespace Environment {
std::optional<std::string> Get(const std::string& name) {
    std::wstring wide = Wide(name);
    SetLastError(0);
    DWORD needed = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    // Zero with ERROR_ENVVAR_NOT_FOUND means the variable is not set. Zero with any other last
    // error, cleared just before, gives an empty value.
    if (needed == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    // needed counts the terminator. The second call returns the length without it, and that length
    // bounds the text taken.
    std::vector<wchar_t> buffer(needed);
    DWORD n = GetEnvironmentVariableW(wide.c_str(), buffer.data(), needed);
    return Narrow(std::wstring_view(buffer.data(), n));
}
}  // namespace Environment

namespace KnownFolders {
// The ProgramData folder, shared by all users; LocalAppData is per user.
std::string CommonAppData() { return KnownFolder(FOLDERID_ProgramData); }
std::string LocalAppData() { return KnownFolder(FOLDERID_LocalAppData); }
}  // namespace KnownFolders

}  // namespace Veridane::Os
