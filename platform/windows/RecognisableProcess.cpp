/*
 * Grants Authenticated Users RecognitionRights on a process by merging one allow entry into its
 * current access list and writing the result back.
 */
#include "platform/windows/RecognisableProcess.h"

#include <aclapi.h>

#include "os/windows/Unique.h"
#include "platform/windows/Native.h"

namespace Veridane::Platform::Windows {

DWORD LetSignedInUsersRecognise(HANDLE process) {
    BYTE users[SECURITY_MAX_SID_SIZE];
    // SECURITY_MAX_SID_SIZE bytes fit any SID; usersSize goes in as the buffer size and comes back
    // as the SID's size.
    DWORD usersSize = sizeof users;
    if (!Native::CreateWellKnownSid(WinAuthenticatedUserSid, nullptr, users, &usersSize)) return Native::LastError();
    PACL current = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // current points into descriptor, so descriptor must stay owned until the new list has been
    // built from current.
    DWORD error = Native::GetSecurityInfo(process, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                          &current, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) return error;
    Os::Windows::UniqueLocal descriptorOwner(descriptor);
    EXPLICIT_ACCESS_W entry{};
    entry.grfAccessPermissions = RecognitionRights;
    entry.grfAccessMode = GRANT_ACCESS;
    entry.grfInheritance = NO_INHERITANCE;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(users);
    PACL extended = nullptr;
    // extended is a new list with the current entries plus this one, and it must outlive the
    // SetSecurityInfo call.
    error = Native::SetEntriesInAclW(1, &entry, current, &extended);
    if (error != ERROR_SUCCESS) return error;
    Os::Windows::UniqueLocal extendedOwner(extended);
    return Native::SetSecurityInfo(process, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, extended,
                                   nullptr);
}

}  // namespace Veridane::Platform::Windows
