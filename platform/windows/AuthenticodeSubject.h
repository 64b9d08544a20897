#pragma once
// The signer of a verified file, read from the verification's state.
#include <windows.h>

#include "core/AgentRecords.h"

namespace Veridane::Platform::Authenticode {

// The signing certificate's subject as a distinguished name, most specific part first
// ("CN=..., O=..., C=..."); none when the state holds no signer certificate.
[[nodiscard]] Core::Text Subject(HANDLE verificationState);

}  // namespace Veridane::Platform::Authenticode
