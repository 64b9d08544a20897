#pragma once
// A pending browser link: the code the user confirms and where, until it expires.
#include "base/DateTime.h"
#include "core/AgentRecords.h"

namespace Veridane::Agent {

struct LinkSession {
    std::string Code;
    std::string VerifyUrl;
    Core::DateTimeOffset ExpiresAt;
};

}  // namespace Veridane::Agent
