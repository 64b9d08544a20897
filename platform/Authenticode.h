#pragma once
// Authenticode signatures of files, verified by Windows without a user interface and without
// revocation checks (so nothing waits on the network or on a user).
#include <cstdint>
#include <string>

#include "core/UpdatePlan.h"

namespace Veridane::Platform::Authenticode {

// Verification results that mean the file carries no signature at all.
constexpr std::int32_t NoSignature = static_cast<std::int32_t>(0x800B0100);         // TRUST_E_NOSIGNATURE
constexpr std::int32_t SubjectFormUnknown = static_cast<std::int32_t>(0x800B0003);  // TRUST_E_SUBJECT_FORM_UNKNOWN
constexpr std::int32_t ProviderUnknown = static_cast<std::int32_t>(0x800B0001);     // TRUST_E_PROVIDER_UNKNOWN

// Every outcome, a file that cannot be read included, becomes a signature record.
[[nodiscard]] Core::CodeSignature Check(const std::string& path);

// The record a verification result stands for; `subject` counts only for a valid signature.
[[nodiscard]] Core::CodeSignature FromResult(std::int32_t status, const Core::Text& subject);

}  // namespace Veridane::Platform::Authenticode
