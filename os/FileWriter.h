#pragma once
// A file written from its start block by block, such as a download: opened for writing only
// and, in the Windows build, shared with nobody while it is open.
#include <memory>
#include <string>
#include <string_view>

#include "os/Files.h"

namespace Veridane::Os {

class FileWriter {
public:
    // Creates the file, or truncates it when it exists; a link in its place is refused, not
    // followed. Throws FileAccessDenied or FileError.
    explicit FileWriter(const std::string& path);
    // Closes the file; errors at this point are lost (call Close to see them).
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Writes all of the bytes. Throws FileError (disk full, for one).
    void Write(std::string_view bytes);
    // Flushes and closes the file. Throws FileError.
    void Close();

    class Handle;

private:
    std::string path_;
    std::unique_ptr<Handle> handle_;
};

}  // namespace Veridane::Os
