#include "os/FileSecurity.h"

#include <windows.h>

#include <aclapi.h>

#include "os/Files.h"
#include "os/windows/ProtectedAccessList.h"
#include "os/windows/Wide.h"

namespace Veridane::Os {

namespace Windows {

namespace {

WELL_KNOWN_SID_TYPE SidType(FileSecurity::WellKnownAccount account) {
    return account == FileSecurity::WellKnownAccount::LocalSystem ? WinLocalSystemSid : WinBuiltinAdministratorsSid;
}

[[noreturn]] void Throw(const std::string& what, DWORD error) { throw FileError(what + ": " + ErrorText(error)); }

std::vector<BYTE> WellKnown(FileSecurity::WellKnownAccount account) {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD sidSize = static_cast<DWORD>(sid.size());
    if (!CreateWellKnownSid(SidType(account), nullptr, sid.data(), &sidSize))
        Throw("Could not build an account's SID", GetLastError());
    sid.resize(sidSize);
    return sid;
}

}  // namespace

ProtectedAccessList::ProtectedAccessList(const std::vector<FileSecurity::WellKnownAccount>& accounts)
    : owner_(WellKnown(FileSecurity::WellKnownAccount::LocalSystem)) {
    std::vector<std::vector<BYTE>> sids;
    DWORD size = sizeof(ACL);
    for (auto account : accounts) {
        sids.push_back(WellKnown(account));
        size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(sids.back().size());
    }
    size = (size + 3) & ~3u;
    acl_.assign(size, 0);
    if (!InitializeAcl(Acl(), size, ACL_REVISION)) Throw("Could not build the access list", GetLastError());
    for (auto& sid : sids) {
        if (!AddAccessAllowedAceEx(Acl(), ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FullControl,
                                   sid.data()))
            Throw("Could not build the access list", GetLastError());
    }
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor_, Owner(), FALSE) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, Acl(), FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        Throw("Could not build the security descriptor", GetLastError());
}

}  // namespace Windows

namespace FileSecurity {

namespace {

void CreateWithList(const std::string& folder, Windows::ProtectedAccessList& list) {
    std::string parent = Files::Parent(folder);
    if (!parent.empty() && parent != folder && !Files::Exists(parent)) CreateWithList(parent, list);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, list.Descriptor(), FALSE};
    if (!CreateDirectoryW(Windows::Wide(folder).c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS)
        throw FileError("Could not create the folder '" + folder + "': " + Windows::ErrorText(GetLastError()));
}

}  // namespace

void Restrict(const std::string& folder, const std::vector<WellKnownAccount>& accounts) {
    Windows::ProtectedAccessList list(accounts);
    if (!Files::Exists(folder)) {
        CreateWithList(folder, list);
        return;
    }
    std::wstring path = Windows::Wide(folder);
    DWORD rc = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                         PROTECTED_DACL_SECURITY_INFORMATION,
                                     list.Owner(), nullptr, list.Acl(), nullptr);
    if (rc != ERROR_SUCCESS)
        throw FileError("Could not set the access list of '" + folder + "': " + Windows::ErrorText(rc));
}

}  // namespace FileSecurity

}  // namespace Veridane::Os
