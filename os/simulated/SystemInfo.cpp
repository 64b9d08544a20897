#include "os/SystemInfo.h"

#include <atomic>

#include "os/simulated/SimulatedSystem.h"

namespace Veridane::Platform {

namespace {
std::atomic<std::uint32_t> build{22631};
}

std::uint32_t SystemInfo::BuildNumber() { return build.load(); }

void Simulated::SimulatedSystem::SetBuildNumber(std::uint32_t value) { build.store(value); }

}  // namespace Veridane::Platform
