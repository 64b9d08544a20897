#pragma once
// Telling a link by its handle, and opening a file for writing without going through one.
#include <windows.h>

#include <string>

#include "os/Files.h"
#include "os/windows/Unique.h"
#include "os/windows/Wide.h"

namespace Veridane::Os::Windows {

// Whether the item open under the handle is a link: a reparse point, or a file with more than
// one name.
inline bool IsLink(HANDLE item) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(item, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return true;
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(item, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
           info.nNumberOfLinks > 1;
}

// Opens the file or folder at the path itself for `access`, never what a link there leads to,
// with backup semantics, which folders need and by which privileges count.
inline HANDLE OpenItself(const std::wstring& path, DWORD access) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Opens the file for `access`, creating it when missing. A link in its place is opened as
// itself, never followed, and then refused with FileError, what it leads to untouched. Any
// other failure gives an invalid handle with the last error set. Truncating waits for the
// check, so a hard link's other names keep their bytes.
inline UniqueFile OpenOwnFile(const std::string& path, DWORD access, DWORD share, bool truncate) {
    UniqueFile file(CreateFileW(Wide(path).c_str(), access | FILE_READ_ATTRIBUTES, share, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return file;
    if (IsLink(file.get())) throw FileError("'" + path + "' is a link, which is not written through");
    if (truncate) {
        FILE_END_OF_FILE_INFO end{};
        if (!SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &end, sizeof end)) {
            DWORD error = GetLastError();
            file.reset();
            SetLastError(error);
        }
    }
    return file;
}

}  // namespace Veridane::Os::Windows
