/*
 * Serves the system facts from in-memory state that tests change through SimulatedSystem. The
 * build number is an atomic. The two names share one mutex, so a reader never gets one name from
 * before a SetNames and the other from after it. The system directory is the fixed constant from
 * the header.
 */
#include "os/SystemInfo.h"

#include <atomic>
#include <mutex>

#include "os/simulated/SimulatedSystem.h"

namespace Veridane::Os {

namespace {

// Starts at the build the SimulatedSystem header promises until one is set.
std::atomic<std::uint32_t> build{22631};

struct Names {
    std::mutex Lock;
    std::string Host = "test-pc";
    std::string Computer = "TEST-PC";
};

Names& names() {
    static Names instance;
    return instance;
}

}  // namespace

std::uint32_t SystemInfo::BuildNumber() { return build.load(); }

std::string SystemInfo::HostName() {
    std::lock_guard lock(names().Lock);
    return names().Host;
}

std::string SystemInfo::ComputerName() {
    std::lock_guard lock(names().Lock);
    return names().Computer;
}

std::string SystemInfo::SystemDirectory() { return std::string(Simulated::SimulatedSystem::SystemDirectory); }

void Simulated::SimulatedSystem::SetBuildNumber(std::uint32_t value) { build.store(value); }

void Simulated::SimulatedSystem::SetNames(std::string hostName, std::string computerName) {
    std::lock_guard lock(names().Lock);
    names().Host = std::move(hostName);
    names().Computer = std::move(computerName);
}

}  // namespace Veridane::Os
