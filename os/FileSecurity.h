#pragma once
// Protected access lists on the data folders.
#include <string>
#include <vector>

namespace Veridane::Os::FileSecurity {

enum class WellKnownAccount { LocalSystem, Administrators };

// Replaces the folder's access list with one full-control allow entry per account, in order,
// inherited by sub-folders and files, nothing inherited from the parent; creates the folder
// (and missing parents) with that list when it does not exist. Throws on failure.
void Restrict(const std::string& folder, const std::vector<WellKnownAccount>& accounts);

}  // namespace Veridane::Os::FileSecurity
