#pragma once
// Control of the simulated Windows version and machine names, for tests.
#include <cstdint>
#include <string>
#include <string_view>

namespace Veridane::Os::Simulated::SimulatedSystem {

// Build 22631 (a Windows 11) until set.
void SetBuildNumber(std::uint32_t build);
// "test-pc" and "TEST-PC" until set.
void SetNames(std::string hostName, std::string computerName);

// The system directory that the simulated Windows reports.
inline constexpr std::string_view SystemDirectory = "C:\\Windows\\system32";

}  // namespace Veridane::Os::Simulated::SimulatedSystem
