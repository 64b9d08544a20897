#pragma once
// Facts about the running Windows.
#include <cstdint>
#include <string>

namespace Veridane::Os::SystemInfo {

// The build number of the running Windows (22000 and later are Windows 11).
[[nodiscard]] std::uint32_t BuildNumber();
// The machine's DNS host name; empty when it has none or it cannot be read.
[[nodiscard]] std::string HostName();
// The machine's NetBIOS computer name; empty when it cannot be read.
[[nodiscard]] std::string ComputerName();
// The Windows system directory (System32), where the tools the program runs come from.
// Throws std::runtime_error when Windows does not give it.
[[nodiscard]] std::string SystemDirectory();

}  // namespace Veridane::Os::SystemInfo
