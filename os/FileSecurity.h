#pragma once
// The owner and access list of the service's files and folders. Neither operation follows a
// link: one in the item's place is refused as it stands (FileError), never changed or gone through.
#include <string>
#include <vector>

namespace Veridane::Os::FileSecurity {

enum class WellKnownAccount { LocalSystem, Administrators };

// Makes LocalSystem the folder's owner and gives it a protected list: one full-control allow
// entry per account, in order, passed on to sub-folders and files, nothing inherited from the
// parent. A missing folder is created with that list, and so are missing parents. Throws
// FileError.
void Restrict(const std::string& folder, const std::vector<WellKnownAccount>& accounts);

// Makes LocalSystem the owner of the file or folder and drops every entry of its own, so that
// its list holds only what it inherits from its folder, whose list Restrict made of `accounts`.
// Throws FileError (NotFound when nothing is there).
void Inherit(const std::string& path, const std::vector<WellKnownAccount>& accounts);

}  // namespace Veridane::Os::FileSecurity
