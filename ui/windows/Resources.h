#pragma once
// The executable's embedded files (fonts and icons), read whole from its resources.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace Veridane::Ui::Resources {

// The bytes of the RCDATA resource of that name in the program's own image; none when it has
// no such resource. Resources stay mapped for the life of the process.
[[nodiscard]] std::optional<std::span<const std::uint8_t>> Find(const wchar_t* name);

}  // namespace Veridane::Ui::Resources
