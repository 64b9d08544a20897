/*
 * Wraps POSIX file calls behind the Files, Environment and KnownFolders functions, turning errno
 * into FileAccessDenied for EACCES and EPERM and into FileError otherwise, with ENOENT and ENOTDIR
 * flagged as missing. Writes go through Posix::OpenOwnFile, so a symbolic link or a file with more
 * than one name is refused, and through WriteFully, which loops until every byte is out. KindOf
 * reports such files as links, and RemoveLink and TouchLastWriteTime decide by it.
 */
#include "os/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "os/posix/OwnFile.h"

namespace Veridane::Os {

namespace {

[[noreturn]] void Throw(const std::string& what, const std::string& path, int error) {
    std::string message = what + " '" + path + "': " + std::strerror(error);
    if (error == EACCES || error == EPERM) throw FileAccessDenied(message);
    throw FileError(message, error == ENOENT || error == ENOTDIR);
}

// Owns a descriptor for one scope; Close returns close's result so a failure reported at close can
// be thrown, and sets -1 so the destructor does not close again.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int Close() { int rc = ::close(fd_); fd_ = -1; return rc; }

private:
    int fd_;
};

void WriteFully(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            Throw("Could not write", path, errno);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void WriteWithFlags(const std::string& path, std::string_view bytes, int flags, bool truncate) {
    Fd fd(Posix::OpenOwnFile(path, flags, truncate));
    if (fd.get() < 0) Throw("Could not open", path, errno);
    WriteFully(fd.get(), bytes, path);
    if (fd.Close() != 0) Throw("Could not close", path, errno);
}

}  // namespace

namespace Files {

std::string Join(std::string_view folder, std::string_view name) {
    std::string path(folder);
    // A slash is added only when missing: "dir" and "x" give "dir/x", "dir/" keeps its one slash,
    // and an empty folder gives just "x".
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

std::string Parent(std::string_view path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos) return {};
    // A slash at index 0 keeps the root: "/a" gives "/", "/a/b" gives "/a", and "a" with no slash
    // gives an empty string.
    return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

std::optional<std::string> FullPath(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return std::nullopt;
    return absolute.lexically_normal().string();
}

ItemKind KindOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return ItemKind::Missing;
        Throw("Could not look at", path, errno);
    }
    // lstat does not follow links, so a symbolic link is seen as itself; a regular file with more
    // than one name is also reported as Link, the same case OpenOwnFile refuses to write.
    if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1)) return ItemKind::Link;
    return S_ISDIR(st.st_mode) ? ItemKind::Folder : ItemKind::File;
}

std::vector<std::string> Names(const std::string& folder) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
    if (!listing) Throw("Could not list", folder, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno, reset before each call,
    // tells the two apart.
    errno = 0;
    while (dirent* entry = ::readdir(listing.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
        errno = 0;
    }
    if (errno != 0) Throw("Could not list", folder, errno);
    return names;
}

void RemoveLink(const std::string& path) {
    if (KindOf(path) != ItemKind::Link) throw FileError("'" + path + "' is not a link");
    if (::unlink(path.c_str()) != 0) Throw("Could not remove the link", path, errno);
}

std::string ReadAll(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) Throw("Could not open", path, errno);
    struct stat st {};
    // Opening a folder read-only succeeds on POSIX, so fstat turns it into an EISDIR error here.
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) Throw("Could not read", path, EISDIR);
    std::string bytes;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            Throw("Could not read", path, errno);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

void WriteAll(const std::string& path, std::string_view bytes) { WriteWithFlags(path, bytes, 0, true); }

void Append(const std::string& path, std::string_view bytes) { WriteWithFlags(path, bytes, O_APPEND, false); }

void Replace(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) Throw("Could not move", from, errno);
}

void CreateDirectories(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::u8path(path), ec);
    if (ec) throw FileError("Could not create the folder '" + path + "': " + ec.message());
}

bool Exists(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link whose target is missing reports false.
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::uint64_t> Size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<Base::DateTimeOffset> LastWriteTimeUtc(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Seconds and nanoseconds since the Unix epoch become ticks from the type's own epoch;
    // nanoseconds are divided by 100, so a tv_nsec of 1,234,567 adds 12,345.
    std::int64_t ticks = Base::DateTimeOffset::UnixEpochTicks +
                         static_cast<std::int64_t>(st.st_mtim.tv_sec) * Base::DateTimeOffset::TicksPerSecond +
                         st.st_mtim.tv_nsec / 100;
    return Base::DateTimeOffset::FromUtcTicks(ticks);
}

bool TouchLastWriteTime(const std::string& path) {
    if (KindOf(path) != ItemKind::File) return false;
    // The first entry leaves the access time as it is and the second sets the modification time to
    // now; only a plain file with one name gets here.
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<std::string> Remove(const std::string& path) {
    // A file that is already missing counts as removed; any other failure returns its errno text.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
    return std::strerror(errno);
}

// True when the file is gone afterwards, whether removed here or already missing.
bool Delete(const std::string& path) { return !Remove(path); }

bool DeleteTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::u8path(path), ec);
    return !ec;
}

bool RemoveEmptyDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

}  // namespace Files

namespace Environment {
std::optional<std::string> Get(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}
}  // namespace Environment

namespace KnownFolders {

std::string CommonAppData() { return "/var/lib"; }

std::string LocalAppData() {
    if (auto xdg = Environment::Get("XDG_DATA_HOME"); xdg && !xdg->empty()) return *xdg;
    auto home = Environment::Get("HOME");
    // XDG_DATA_HOME wins when set and not empty; otherwise .local/share is joined to HOME, or to
    // /tmp when HOME is unset or empty.
    return Files::Join(home && !home->empty() ? *home : "/tmp", ".local/share");
}

}  // namespace KnownFolders

}  // namespace Veridane::Os
