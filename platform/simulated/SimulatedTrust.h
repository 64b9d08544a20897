#pragma once
// Control of simulated signature checks, for tests. A file given no signature here checks as
// unsigned when it exists and as unreadable (signed, not valid) when it does not, as on Windows.
#include <string>

#include "core/UpdatePlan.h"

namespace Veridane::Platform::Simulated::SimulatedTrust {

// What Windows reports when the file cannot be read (CRYPT_E_FILE_ERROR).
constexpr std::int32_t FileError = static_cast<std::int32_t>(0x80092003);

void Reset();
// Checking this path (compared exactly) gives this record.
void SetSignature(const std::string& path, const Core::CodeSignature& signature);

}  // namespace Veridane::Platform::Simulated::SimulatedTrust
