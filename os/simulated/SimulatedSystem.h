#pragma once
// Control of the simulated Windows version and machine names, for tests.
#include <cstdint>
#include <string>

namespace Veridane::Platform::Simulated::SimulatedSystem {

// Build 22631 (a Windows 11) until set.
void SetBuildNumber(std::uint32_t build);
// "test-pc" and "TEST-PC" until set.
void SetNames(std::string hostName, std::string computerName);

}  // namespace Veridane::Platform::Simulated::SimulatedSystem
