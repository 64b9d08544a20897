#pragma once
// Facts about the running Windows.
#include <cstdint>
#include <string>

namespace Veridane::Platform::SystemInfo {

// The build number of the running Windows (22000 and later are Windows 11).
[[nodiscard]] std::uint32_t BuildNumber();

}  // namespace Veridane::Platform::SystemInfo
