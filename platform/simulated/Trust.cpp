/*
 * Simulates Authenticode::Check from a map of programmed signatures guarded by one mutex, which
 * SimulatedTrust::SetSignature fills and Reset clears.
 */
#include <map>
#include <mutex>

#include "os/Files.h"
#include "platform/Authenticode.h"
#include "platform/simulated/SimulatedTrust.h"

namespace Veridane::Platform {

namespace {

std::mutex lock;
std::map<std::string, Core::CodeSignature> signatures;

}  // namespace

namespace Authenticode {

Core::CodeSignature Check(const std::string& path) {
    {
        std::lock_guard guard(lock);
        // Paths match exactly; a hit is returned without touching the file.
        if (auto found = signatures.find(path); found != signatures.end()) return found->second;
    }
    // The lock is released before the file check; a missing file yields FileError, an existing
    // unprogrammed one NoSignature.
    return FromResult(Os::Files::Exists(path) ? NoSignature : Simulated::SimulatedTrust::FileError, std::nullopt);
}

}  // namespace Authenticode

namespace Simulated::SimulatedTrust {

void Reset() {
    std::lock_guard guard(lock);
    signatures.clear();
}

void SetSignature(const std::string& path, const Core::CodeSignature& signature) {
    std::lock_guard guard(lock);
    signatures[path] = signature;
}

}  // namespace Simulated::SimulatedTrust

}  // namespace Veridane::Platform
