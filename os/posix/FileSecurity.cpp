#include "os/FileSecurity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "os/Files.h"

namespace Veridane::Os::FileSecurity {

// POSIX has no access lists of this kind: the closest equal is a folder only its owner may enter.
void Restrict(const std::string& folder, const std::vector<WellKnownAccount>&) {
    Files::CreateDirectories(folder);
    if (::chmod(folder.c_str(), 0700) != 0)
        throw FileError("Could not restrict '" + folder + "': " + std::strerror(errno));
}

}  // namespace Veridane::Os::FileSecurity
