#pragma once
#include <string_view>

namespace Veridane::Base {

// The program's one version: the User-Agent, the heartbeat, the status, the update rules and
// the start line all use it.
constexpr std::string_view ProgramVersion = "1.0.1";

}  // namespace Veridane::Base
