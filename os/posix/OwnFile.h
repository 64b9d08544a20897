#pragma once
// Opening a file for writing without going through a link in its place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "os/Files.h"

namespace Veridane::Os::Posix {

// Opens the file for writing, creating it when missing, with the extra open flags (O_APPEND).
// A symbolic link in its place is not followed and a file with more names is not written:
// either throws FileError and leaves what it leads to untouched. Any other failure gives -1
// with errno set. Truncating waits for the check, so a hard link's other names keep their bytes.
inline int OpenOwnFile(const std::string& path, int flags, bool truncate) {
    int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == ELOOP) throw FileError("'" + path + "' is a link, which is not written through");
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        ::close(fd);
        throw FileError("'" + path + "' has another name, so it is not written");
    }
    if (truncate && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace Veridane::Os::Posix
