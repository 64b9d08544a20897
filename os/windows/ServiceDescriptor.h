#pragma once
// The security descriptor the service gives an item of its tree: LocalSystem as the owner, so
// that whoever made the item before keeps no owner's right to change its list, and a list of
// one full-control allow entry per account. The folder at the top of a tree holds the entries
// as its own, protected and passed on to sub-folders and files; every item below holds them
// only as inherited, with none of its own.
#include <windows.h>

#include <vector>

#include "os/FileSecurity.h"

namespace Veridane::Os::Windows {

class ServiceDescriptor {
public:
    static constexpr DWORD FullControl = 0x1F01FF;
    enum class Holder { TopFolder, SubFolder, File };

    // Throws FileError when a SID or the list cannot be built.
    ServiceDescriptor(const std::vector<FileSecurity::WellKnownAccount>& accounts, Holder holder);
    ServiceDescriptor(const ServiceDescriptor&) = delete;
    ServiceDescriptor& operator=(const ServiceDescriptor&) = delete;

    PACL Acl() { return reinterpret_cast<PACL>(acl_.data()); }
    PSID Owner() { return owner_.data(); }
    // An absolute descriptor with this owner and list; SetKernelObjectSecurity and
    // CreateDirectoryW store it as it stands, inherited entries and control bits included.
    PSECURITY_DESCRIPTOR Descriptor() { return &descriptor_; }

private:
    std::vector<BYTE> owner_;
    std::vector<BYTE> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
};

}  // namespace Veridane::Os::Windows
