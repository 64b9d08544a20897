/*
 * Writes a file through one descriptor from Posix::OpenOwnFile, which creates the file or empties
 * an existing one; the private Handle closes that descriptor if the writer is destroyed without
 * Close. Write and Close throw FileAccessDenied for permission, folder and read-only errors, and
 * FileError otherwise.
 */
#include "os/FileWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/posix/OwnFile.h"

namespace Veridane::Os {

class FileWriter::Handle {
public:
    explicit Handle(int fd) : fd(fd) {}
    ~Handle() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

namespace {

[[noreturn]] void Throw(const std::string& what, const std::string& path, int error) {
    std::string message = what + " '" + path + "': " + std::strerror(error);
    if (error == EACCES || error == EPERM || error == EISDIR || error == EROFS) throw FileAccessDenied(message);
    throw FileError(message, error == ENOENT || error == ENOTDIR);
}

}  // namespace

FileWriter::FileWriter(const std::string& path) : path_(path) {
    int fd = Posix::OpenOwnFile(path, 0, true);
    if (fd < 0) Throw("Could not create", path, errno);
    handle_ = std::make_unique<Handle>(fd);
}

FileWriter::~FileWriter() = default;

void FileWriter::Write(std::string_view bytes) {
    if (!handle_) throw FileError("The file '" + path_ + "' is already closed");
    while (!bytes.empty()) {
        ssize_t n = ::write(handle_->fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            Throw("Could not write", path_, errno);
        }
        // A short write moves the view past what was written and loops; EINTR retries the same
        // bytes.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void FileWriter::Close() {
    if (!handle_) return;
    int fd = handle_->fd;
    // The descriptor is taken out and the handle dropped before close, so a failed close still
    // leaves the writer closed, the descriptor is not closed twice, and a second Close returns at
    // once.
    handle_->fd = -1;
    handle_.reset();
    if (::close(fd) != 0) Throw("Could not close", path_, errno);
}

}  // namespace Veridane::Os
