#include "platform/Processes.h"

#include "base/UnicodeText.h"

namespace Veridane::Platform::Processes {

std::optional<std::string> FileName(std::uint32_t id) {
    if (std::optional<std::string> path = ImagePath(id)) {
        std::size_t slash = path->find_last_of("\\/");
        return Base::UnicodeText::ToLowerInvariant(slash == std::string::npos ? *path : path->substr(slash + 1));
    }
    // A protected process hides its path but not its listed name.
    std::optional<std::string> name = ListedName(id);
    if (!name || name->empty()) return std::nullopt;
    return Base::UnicodeText::ToLowerInvariant(*name + ".exe");
}

}  // namespace Veridane::Platform::Processes
