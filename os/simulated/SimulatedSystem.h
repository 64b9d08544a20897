#pragma once
// Control of the simulated Windows version, for tests.
#include <cstdint>

namespace Veridane::Platform::Simulated::SimulatedSystem {

// Build 22631 (a Windows 11) until set.
void SetBuildNumber(std::uint32_t build);

}  // namespace Veridane::Platform::Simulated::SimulatedSystem
