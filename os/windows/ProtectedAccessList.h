#pragma once
// A protected access list with one full-control entry per account, passed on to sub-folders
// and files, and a security descriptor that carries it with LocalSystem as the owner: whoever
// created the folder before would otherwise keep the owner's implicit right to change the list.
#include <windows.h>

#include <vector>

#include "os/FileSecurity.h"

namespace Veridane::Os::Windows {

class ProtectedAccessList {
public:
    static constexpr DWORD FullControl = 0x1F01FF;

    // Throws FileError when a SID or the list cannot be built.
    explicit ProtectedAccessList(const std::vector<FileSecurity::WellKnownAccount>& accounts);
    ProtectedAccessList(const ProtectedAccessList&) = delete;
    ProtectedAccessList& operator=(const ProtectedAccessList&) = delete;

    PACL Acl() { return reinterpret_cast<PACL>(acl_.data()); }
    PSID Owner() { return owner_.data(); }
    // An absolute descriptor with this owner and this list, marked protected.
    PSECURITY_DESCRIPTOR Descriptor() { return &descriptor_; }

private:
    std::vector<BYTE> owner_;
    std::vector<BYTE> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
};

}  // namespace Veridane::Os::Windows
