#pragma once
// Windows' own command-line tools, run for their effect.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace Veridane::Os::SystemTools {

// Starts the tool from the Windows system directory, without a shell or a window, its output
// discarded, and waits up to `wait` for it to end; a tool still running then is left to finish.
// The failure's message when it could not be started or waited for.
[[nodiscard]] std::optional<std::string> Run(std::string_view exe, std::string_view arguments,
                                             std::chrono::milliseconds wait);

}  // namespace Veridane::Os::SystemTools
