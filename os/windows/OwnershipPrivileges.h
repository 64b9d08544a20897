#pragma once
// The privileges by which LocalSystem gets past whatever list an item was given: restore (to
// write its owner and list and to delete it), backup (to read it) and take ownership. They are
// turned on for the calling thread alone, by a copy of the process's token, while the object
// lives, and count for an open with backup semantics (OpenItself). Privileges the token does not
// hold stay off: an open then gets what the list grants.
#include <windows.h>

#include "os/windows/Unique.h"

namespace Veridane::Os::Windows {

class OwnershipPrivileges {
public:
    OwnershipPrivileges() : impersonating_(ImpersonateSelf(SecurityImpersonation) != FALSE) {
        if (!impersonating_) return;
        UniqueHandle token;
        if (!OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES, TRUE, token.put())) return;
        for (const wchar_t* name : {SE_RESTORE_NAME, SE_BACKUP_NAME, SE_TAKE_OWNERSHIP_NAME}) {
            TOKEN_PRIVILEGES privilege{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
            if (LookupPrivilegeValueW(nullptr, name, &privilege.Privileges[0].Luid))
                AdjustTokenPrivileges(token.get(), FALSE, &privilege, 0, nullptr, nullptr);
        }
    }
    ~OwnershipPrivileges() {
        if (impersonating_) RevertToSelf();
    }
    OwnershipPrivileges(const OwnershipPrivileges&) = delete;
    OwnershipPrivileges& operator=(const OwnershipPrivileges&) = delete;

private:
    bool impersonating_;
};

}  // namespace Veridane::Os::Windows
