/*
 * Sets the owner and access list of folders and files: LocalSystem becomes owner, and each given
 * well-known account gets full control. ServiceDescriptor builds the SIDs, the ACL and an absolute
 * security descriptor once per call, shaped by where the item sits. A top folder is protected and
 * passes its entries down; a sub-folder or file gets entries marked as inherited. Restrict creates
 * a missing top folder, and any missing parents, with that descriptor and then writes it. Inherit
 * writes an existing item below it. Every write goes through a handle of the item itself, with a
 * Windows::OwnershipPrivileges object alive for the call, and links are refused.
 */
#include "os/FileSecurity.h"

#include <windows.h>

#include <aclapi.h>

#include "os/Files.h"
#include "os/windows/OwnFile.h"
#include "os/windows/OwnershipPrivileges.h"
#include "os/windows/ServiceDescriptor.h"
#include "os/windows/Unique.h"
#include "os/windows/Wide.h"

namespace Veridane::Os {

namespace Windows {

namespace {

WELL_KNOWN_SID_TYPE SidType(FileSecurity::WellKnownAccount account) {
    // Any account other than LocalSystem maps to the built-in Administrators group.
    return account == FileSecurity::WellKnownAccount::LocalSystem ? WinLocalSystemSid : WinBuiltinAdministratorsSid;
}

[[noreturn]] void Throw(const std::string& what, DWORD error) { throw FileError(what + ": " + ErrorText(error)); }

std::vector<BYTE> WellKnown(FileSecurity::WellKnownAccount account) {
    // SECURITY_MAX_SID_SIZE fits any SID; the vector is then shrunk to the size actually written.
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD sidSize = static_cast<DWORD>(sid.size());
    if (!CreateWellKnownSid(SidType(account), nullptr, sid.data(), &sidSize))
        Throw("Could not build an account's SID", GetLastError());
    sid.resize(sidSize);
    return sid;
}

// As Windows passes a folder's entries on: to a sub-folder with both inheritance flags kept, to
// a file as plain entries; either way marked inherited.
BYTE EntryFlags(ServiceDescriptor::Holder holder) {
    switch (holder) {
        case ServiceDescriptor::Holder::TopFolder: return OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
        case ServiceDescriptor::Holder::SubFolder: return OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERITED_ACE;
        case ServiceDescriptor::Holder::File: return INHERITED_ACE;
    }
    // Reached only for a value outside the enumeration, which then gets no inheritance flags.
    return 0;
}

}  // namespace

ServiceDescriptor::ServiceDescriptor(const std::vector<FileSecurity::WellKnownAccount>& accounts, Holder holder)
    : owner_(WellKnown(FileSecurity::WellKnownAccount::LocalSystem)) {
    std::vector<std::vector<BYTE>> sids;
    DWORD size = sizeof(ACL);
    for (auto account : accounts) {
        sids.push_back(WellKnown(account));
        // Each allowed entry is the ACE header and mask, with the SID taking the place of its
        // SidStart DWORD. For example, LocalSystem (12-byte SID) and Administrators (16-byte SID)
        // give 8 + (12 − 4 + 12) + (12 − 4 + 16) = 52 bytes.
        size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(sids.back().size());
    }
    // ACL sizes must be multiples of four, so the size is rounded up: 52 stays 52, and 50 would
    // become 52.
    size = (size + 3) & ~3u;
    acl_.assign(size, 0);
    if (!InitializeAcl(Acl(), size, ACL_REVISION)) Throw("Could not build the access list", GetLastError());
    for (auto& sid : sids) {
        // Every account gets the same flags and the FullControl mask; an account named twice gets
        // two entries.
        if (!AddAccessAllowedAceEx(Acl(), ACL_REVISION, EntryFlags(holder), FullControl, sid.data()))
            Throw("Could not build the access list", GetLastError());
    }
    // Protected at the top; below it marked as holding what was inherited, which the system
    // then takes as it stands instead of keeping the item's earlier inherited entries.
    SECURITY_DESCRIPTOR_CONTROL control = holder == Holder::TopFolder
                                              ? SE_DACL_PROTECTED
                                              : SE_DACL_AUTO_INHERITED | SE_DACL_AUTO_INHERIT_REQ;
    // An absolute descriptor points at the owner SID and the ACL instead of copying them, so it is
    // valid only while this object and its buffers live.
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor_, Owner(), FALSE) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, Acl(), FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_,
                                      SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_DACL_AUTO_INHERIT_REQ, control))
        Throw("Could not build the security descriptor", GetLastError());
}

}  // namespace Windows

namespace FileSecurity {

namespace {

using Windows::ServiceDescriptor;

void CreateWithList(const std::string& folder, ServiceDescriptor& descriptor) {
    std::string parent = Files::Parent(folder);
    // Missing parents are created first, from the root down, each with the same descriptor. A path
    // that is its own parent, such as "C:\", ends the recursion.
    if (!parent.empty() && parent != folder && !Files::Exists(parent)) CreateWithList(parent, descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.Descriptor(), FALSE};
    // A folder that already exists is accepted as it stands, with whatever list it has; only the
    // top folder is rewritten afterwards, by Restrict.
    if (!CreateDirectoryW(Windows::Wide(folder).c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS)
        throw FileError("Could not create the folder '" + folder + "': " + Windows::ErrorText(GetLastError()));
}

// Writes the owner and list through a handle of the item itself, never of what a link in its
// place leads to. Nothing is passed on to what lies below: each item is written alike.
void Apply(const std::string& path, ServiceDescriptor& descriptor, bool folder) {
    std::wstring wide = Windows::Wide(path);
    Windows::OwnershipPrivileges privileges;
    Windows::UniqueFile item(
        Windows::OpenItself(wide, READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES));
    if (!item) {
        DWORD error = GetLastError();
        throw FileError("Could not open '" + path + "' to set its access list: " + Windows::ErrorText(error),
                        error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(item.get(), &info))
        throw FileError("Could not look at '" + path + "': " + Windows::ErrorText(GetLastError()));
    // The path's own attributes too: they show a link the handle may not.
    DWORD attributes = GetFileAttributesW(wide.c_str());
    // If the path's attributes cannot be read, reparse stays false and the handle check alone
    // decides.
    bool reparse = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (reparse || Windows::IsLink(item.get()))
        throw FileError("'" + path + "' is a link, whose list is not changed");
    // The item's kind must still match what the caller expected, so a folder swapped for a file,
    // or back, after the caller looked is refused. In Restrict, a file standing at the folder's
    // path also fails here.
    if (((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder)
        throw FileError("'" + path + "' changed while its list was set");
    // Owner and list are written in one call; group and audit entries are not named, so they are
    // left as they are.
    if (!SetKernelObjectSecurity(item.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                 descriptor.Descriptor()))
        throw FileError("Could not set the access list of '" + path + "': " + Windows::ErrorText(GetLastError()));
}

}  // namespace

void Restrict(const std::string& folder, const std::vector<WellKnownAccount>& accounts) {
    ServiceDescriptor descriptor(accounts, ServiceDescriptor::Holder::TopFolder);
    // Only a missing folder is created. An existing folder, file or link goes straight to Apply,
    // which refuses anything but a folder that is not a link.
    if (Files::KindOf(folder) == Files::ItemKind::Missing) CreateWithList(folder, descriptor);
    Apply(folder, descriptor, true);
}

void Inherit(const std::string& path, const std::vector<WellKnownAccount>& accounts) {
    Files::ItemKind kind = Files::KindOf(path);
    // Flagged as not found, so a caller can tell a missing item from a failure.
    if (kind == Files::ItemKind::Missing) throw FileError("'" + path + "' does not exist", true);
    if (kind == Files::ItemKind::Link) throw FileError("'" + path + "' is a link, whose list is not changed");
    bool folder = kind == Files::ItemKind::Folder;
    ServiceDescriptor descriptor(accounts, folder ? ServiceDescriptor::Holder::SubFolder
                                                  : ServiceDescriptor::Holder::File);
    Apply(path, descriptor, folder);
}

}  // namespace FileSecurity

}  // namespace Veridane::Os
