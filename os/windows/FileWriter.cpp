/*
 * Writes a file through one handle kept open between calls. The constructor opens the file through
 * OpenOwnFile for writing, sharing nothing. Write loops until every byte is taken, and Close or
 * the destructor closes the handle. Access-denied and write-protect errors throw FileAccessDenied;
 * other errors throw FileError, marked not found for a missing file or path.
 */
#include "os/FileWriter.h"

#include <windows.h>

#include <algorithm>

#include "os/windows/OwnFile.h"
#include "os/windows/Unique.h"
#include "os/windows/Wide.h"

namespace Veridane::Os {

class FileWriter::Handle {
public:
    explicit Handle(HANDLE file) : file(file) {}
    Windows::UniqueFile file;
};

namespace {

[[noreturn]] void Throw(const std::string& what, const std::string& path, DWORD error) {
    std::string message = what + " '" + path + "': " + Windows::ErrorText(error);
    if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) throw FileAccessDenied(message);
    throw FileError(message, error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
}

}  // namespace

FileWriter::FileWriter(const std::string& path) : path_(path) {
    Windows::UniqueFile file = Windows::OpenOwnFile(path, GENERIC_WRITE, 0, true);
    if (!file) Throw("Could not create", path, GetLastError());
    handle_ = std::make_unique<Handle>(file.release());
}

FileWriter::~FileWriter() = default;

void FileWriter::Write(std::string_view bytes) {
    // Close empties handle_, so a later write throws instead of using a closed handle.
    if (!handle_) throw FileError("The file '" + path_ + "' is already closed");
    while (!bytes.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle_->file.get(), bytes.data(), chunk, &written, nullptr))
            Throw("Could not write", path_, GetLastError());
        // WriteFile may take fewer bytes than asked. The rest goes round the loop again, at most
        // 2^30 bytes per call because the length is a DWORD.
        bytes.remove_prefix(written);
    }
}

// WriteFile has reported every failure of the data already; nothing is buffered here.
void FileWriter::Close() { handle_.reset(); }

}  // namespace Veridane::Os
